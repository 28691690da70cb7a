/*
 * Hands the process straight to corvanta::run, with no arguments passed on.
 */
#include "program/program.hpp"

int main() { corvanta::run(); }
