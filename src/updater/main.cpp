#include <cstdio>
int main() { std::puts("plovet"); return 0; }
