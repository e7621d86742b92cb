#include "core_interface_exception.h"

namespace quor::core::interface {

// Out of line so that the type information is made once, in libquorcoreinternal.
CoreInterfaceException::~CoreInterfaceException() = default;

}  // namespace quor::core::interface
