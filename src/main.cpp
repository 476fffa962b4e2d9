#include "startup.hpp"

int main() { return velmora::run(); }
