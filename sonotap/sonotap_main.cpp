// sonotap/sonotap_main.cpp
// Entry point of the capture program.
int main() { return 0; }
