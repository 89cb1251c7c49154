#pragma once
// The three kinds of callbacks that the parts of the program hand each other.
#include <functional>
#include <string>

using TRVProc = std::function<void()>;                                   // done, success
using TRVTextProc = std::function<void(const std::string&)>;              // a line, a failure, a reply
using TRVProgressProc = std::function<void(const std::string&, float)>;   // a line and 0..1 of the whole
