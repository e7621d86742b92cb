# A scripted component whose phases do what the parameter (a JSON object) says, recording every
# call in `calls` and every parameter in `parameters` for the test to read.
from corvantavelkrin.component.base import ErrorInfoBase, ErrorType, QuorComponentBase, QuorComponentInfo

calls = []
parameters = []

BAD_VALUE = ErrorType("BAD_VALUE", ["value"])
OTHER = ErrorType("OTHER")


class Unlisted(ErrorInfoBase):
    """An error object of no declared type; its index is whatever the test asks for."""


@QuorComponentInfo(name="lifecycle", uuid="2f6c1d3e-8a4b-4c5d-9e6f-708192a3b4c5", tag="test",
                   inports=1, outports=2, error_types=[BAD_VALUE, OTHER],
                   methods=["echo", "text", "nothing", "broken", "unserialisable"])
class QuorComponent(QuorComponentBase):
    def __init__(self):
        super().__init__()
        calls.append("init")
        self.index = None

    def _phase(self, name, parameter):
        calls.append(name)
        parameters.append(parameter)
        action = parameter.get(name, "ok") if isinstance(parameter, dict) else "ok"
        if action == "raise":
            raise RuntimeError(name + " failed on purpose")
        if action in ("false", "true"):
            return action == "true"
        if action == "error":
            return BAD_VALUE(*parameter.get("params", []))
        if action == "index":
            self.index = parameter["index"]
            return Unlisted(parameter.get("params", []))
        if action == "wait":
            self.wait_stop()
            calls.append(name + " stopped")
        return None

    def premain(self, parameter):
        return self._phase("premain", parameter)

    def main(self, parameter):
        return self._phase("main", parameter)

    def postmain(self, parameter):
        calls.append("postmain")
        parameters.append(parameter)

    def notify_stop(self):
        calls.append("stop")

    def _get_error_index(self, error):
        if self.index is not None:
            return self.index
        return super()._get_error_index(error)

    def echo(self, parameter):
        return {"echo": parameter}

    def text(self, parameter):
        return "text:" + str(parameter)

    def nothing(self, parameter):
        return None

    def broken(self, parameter):
        raise ValueError("broken on purpose")

    def unserialisable(self, parameter):
        return object()
