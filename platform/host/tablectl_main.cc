// Placeholder until the tablectl work lands.
#include <cstdio>
int main() {
  std::fprintf(stderr, "tablectl: not built yet\n");
  return 2;
}
