// Test support library entry; helpers are added beside this file.
namespace solx_test {
int supportLibraryAnchor = 0;
}
