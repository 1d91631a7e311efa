// Entry point; the Qt application is assembled in platform/qt.
int main() { return 0; }
