/*
 * Entry point: passes the arguments after the program name to runObserver and returns its status;
 * an escaping exception is printed to standard error and the program returns 1.
 */
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "observer/observer.h"

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return velmora::runObserver(args, std::cout, std::cerr);
  } catch (const std::exception& e) {
    std::cerr << "velmora-observe: " << e.what() << '\n';
  } catch (...) {
    std::cerr << "velmora-observe: unexpected failure\n";
  }
  return 1;
}
