// Entry point: everything happens in the start-up unit.
#include "app/lib.hpp"

int main(int argc, char** argv) { return corvinex::lib::run(argc, argv); }
