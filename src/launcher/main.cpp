// The proxy process: everything lives in the library.
extern "C" int main_velk(int argc, char** argv);

int main(int argc, char** argv) { return main_velk(argc, argv); }
