// How deeply a JSON text nests, read off the text itself before any parser builds a document from it.
#pragma once

#include <cstddef>
#include <string_view>

namespace quarvel {

// The deepest nesting of arrays and objects in `text` (0 for a scalar), counting only brackets outside
// strings. Linear and recursion-free, so it is safe on any input: parsers copy, compare and destroy documents
// recursively, and a bound checked here keeps hostile input from exhausting the stack. Closing brackets
// without an opening one are ignored; such text fails to parse anyway.
size_t JsonTextDepth(std::string_view text);

}  // namespace quarvel
