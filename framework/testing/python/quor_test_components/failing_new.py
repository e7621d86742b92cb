# A component whose class cannot be created with the interface object.
from corvantavelkrin.component.base import QuorComponentInfo


@QuorComponentInfo(name="failing new", uuid="7b2f3c4d-5e6f-4071-8283-94a5b6c7d8e9")
class QuorComponent:
    def __new__(cls):
        return super().__new__(cls)
