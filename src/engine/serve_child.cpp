/*
 * Runs the line protocol over an Engine that lives for one call.
 */
#include "engine/engine.h"
#include "engine/protocol.h"

namespace ombrix::engine {

base::Error ServeChild(std::istream& input, std::ostream& output) {
  Engine engine;
  return Serve(input, output, engine);
}

}  // namespace ombrix::engine
