// connect: the terminal client of the Ombrix Connect service.
#include <iostream>
#include <string>
#include <vector>

#include "app.h"
#include "ipc/client.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = ombrix::connect::Run(args, ombrix::ipc::NewClient(), std::cout, std::cerr);
  std::cout.flush();
  return status;
}
