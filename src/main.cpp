/*
 * Marks inherited descriptors close-on-exec, then returns run()'s result as exit status.
 */
#include "platform/files.hpp"
#include "startup.hpp"

int main() {
  velmora_core::files::mark_inherited_close_on_exec();
  return velmora::run();
}
