# A component whose object cannot be initialised.
from corvantavelkrin.component.base import QuorComponentBase, QuorComponentInfo


@QuorComponentInfo(name="failing init", uuid="6a1e2b3c-4d5e-4f60-8172-839405a6b7c8")
class QuorComponent(QuorComponentBase):
    def __init__(self):
        raise RuntimeError("cannot initialise on purpose")
