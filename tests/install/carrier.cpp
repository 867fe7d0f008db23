// The source of the Linux stand-in for a Windows program (see
// CMakeLists.txt): compiled as any program is; pe-link.sh then replaces
// what the linker wrote with a PE image.
int main() { return 0; }
