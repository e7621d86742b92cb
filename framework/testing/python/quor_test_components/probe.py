# A scripted component that does nothing by itself: the tests drive its interface object
# directly (one in-port, one out-port, one error type).
from corvantavelkrin.component.base import ErrorType, QuorComponentBase, QuorComponentInfo

FAULT = ErrorType("FAULT", ["where", "count"])


@QuorComponentInfo(name="probe", uuid="3a7b5c1d-2e4f-4a60-8b71-c2d3e4f50617", tag="test",
                   inports=1, outports=1, error_types=[FAULT])
class QuorComponent(QuorComponentBase):
    pass
