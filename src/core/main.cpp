// Hands the arguments to brondell_start, whose result becomes the exit status.
int brondell_start(int argc, char **argv);

int main(int argc, char **argv) { return brondell_start(argc, argv); }
