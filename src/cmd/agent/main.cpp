#include "cmd/agent/startup.h"

int main(int argc, char** argv) { return tarvelo::cmd::RunAgent(std::vector<std::string>(argv, argv + argc)); }
