// A shared library without the entry function.
int qvTestLibraryWithoutEntry() { return 1; }
