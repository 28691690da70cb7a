#include "lib/lib.hpp"

int main() { corvanta::run(); }
