// Reading and replacing an in-port's setting. The control service keeps no copy: it answers
// with what the in-port holds, so a client sees the normalised form.
#include <mutex>

#include "component_in_port.h"
#include "component_instance.h"
#include "core_control.h"

namespace quor::core::interface {

ApiResult<InPortSetting> CoreControl::setInportSetting(const std::string& id, int64_t port, InPortSetting setting) {
    ChangeLock lock = lockForChange();
    std::shared_ptr<fw::ComponentInstance> instance = findInstance(id);
    fw::ComponentInPort& inPort = findInPort(*instance, id, port);
    // Compiled before the in-port sees it: a bad pattern leaves the old setting in place.
    fw::InPortSetting built = setting.convert();
    inPort.setInPortSetting(std::move(built));
    return {200, InPortSetting(inPort.getInPortSetting())};
}

ApiResult<InPortSetting> CoreControl::getInportSetting(const std::string& id, int64_t port) {
    std::shared_lock lock(controlLock_);
    std::shared_ptr<fw::ComponentInstance> instance = findInstance(id);
    return {200, InPortSetting(findInPort(*instance, id, port).getInPortSetting())};
}

}  // namespace quor::core::interface
