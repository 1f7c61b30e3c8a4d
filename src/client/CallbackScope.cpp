#include "client/CallbackScope.h"

namespace quicclient::client {

namespace {
thread_local int depth = 0;
}  // namespace

CallbackScope::CallbackScope() { ++depth; }

CallbackScope::~CallbackScope() { --depth; }

bool CallbackScope::inside() { return depth > 0; }

}  // namespace quicclient::client
