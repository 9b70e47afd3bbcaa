// Placeholder until the formrun work lands.
#include <cstdio>
int main() {
  std::fprintf(stderr, "formrun: not built yet\n");
  return 2;
}
