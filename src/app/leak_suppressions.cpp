// Built into the program only under the sanitizers. fontconfig, which GTK loads for the tray item,
// keeps its font cache for the life of the process and never frees it at the end: a leak of the
// library's own, not of ours, that LeakSanitizer would otherwise report at every exit with a display.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
