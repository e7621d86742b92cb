# Reads its in-port through a reader and writes twice every int64 value of the column "seq" it
# receives into its own int64 column "doubled", confirming each chunk's end on its out-port.
# Its main loops on wait_stop, as the base package's example does.
from corvantavelkrin.component.base import QuorComponentBase, QuorComponentInfo

INT64 = 5


@QuorComponentInfo(name="doubler", uuid="4b8c6d2e-3f50-4b71-9c82-d3e4f5061728", tag="test",
                   inports=1, outports=1)
class QuorComponent(QuorComponentBase):
    def premain(self, parameter):
        self.column = self._api.create_column(1, "doubled", INT64, 0, None)

    def main(self, parameter):
        api = self._api
        reader = api.open_in_port_reader(1, api.get_timestamp() - 10**9)
        try:
            window = None
            while not self.wait_stop(0 if window is not None else 0.01):
                window = api.read_from_in_port_reader(reader, 0)
                if window is None:
                    continue
                for record in window.records:
                    for entry in record.data:
                        if entry.value is not None and entry.in_column.data_name == "seq":
                            api.insert_single_value(self.column, entry.value * 2)
                api.register_confirmed_time(1, window.end)
        finally:
            api.close_in_port_reader(reader)
