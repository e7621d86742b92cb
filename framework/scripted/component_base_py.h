// Scripted component types: a Python module defining a class QuorComponent whose class
// attributes describe the type. Loading imports the module and checks the attributes:
//
//   attribute           form                     missing       other forms
//   _quor_name          text                     77 (m, name)  77 (m, name)
//   _quor_tag           text                     77 (m, tag)   ignored: empty tag
//   _quor_uuid          UUID text                77 (m, uuid)  77 (m, uuid); malformed: 12
//   _quor_inports       integer 0..255           77 (m, inports)  127 (m)
//   _quor_outports      integer 0..255           77 (m, outports) 126 (m)
//   _quor_error_types   None or list of objects  128 (m, traceback) 128 (m, traceback)
//                       answering get_error_id() and get_param_names()
//   _quor_methods       list of texts            77 (m)        no methods; non-texts skipped
//
// (m: the module name.) The type keeps the class; the module itself stays in sys.modules.
#pragma once

#include <memory>
#include <string>

#include "component_base.h"

struct _object;

namespace quor::core::fw {

class ComponentBasePy : public ComponentBase {
public:
    // Takes the interpreter lock. Errors: 76 (module name, traceback) when the module cannot be
    // imported or its __file__ is not text, 78 (module name, traceback) without QuorComponent,
    // and those of the table above; nothing is left behind.
    explicit ComponentBasePy(const std::string& moduleName);
    // Drops the class under the interpreter lock.
    ~ComponentBasePy() override;

    std::unique_ptr<ComponentInstance> createInstance(const std::shared_ptr<db::Corvanta>& database,
                                                      const FrameworkId& id) override;

    const std::string& getModuleName() const { return moduleName_; }
    // The module's __file__, or "(no module name)" when it has none.
    const std::string& getModuleFile() const { return moduleFile_; }
    // The class object QuorComponent (a borrowed reference).
    _object* getComponentClass() const { return componentClass_; }

private:
    std::string moduleName_;
    std::string moduleFile_;
    _object* componentClass_ = nullptr;  // strong reference
};

}  // namespace quor::core::fw
