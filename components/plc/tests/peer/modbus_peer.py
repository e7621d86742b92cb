"""A Modbus TCP peer for the PLC library's tests: pymodbus's own server on 127.0.0.1.

usage: modbus_peer.py PORT serve     -- serves the datastore below until killed
       modbus_peer.py PORT read KIND ADDRESS COUNT
                                      -- pymodbus's client reads what our client wrote and
                                         prints the values, one line, blank-separated

Zero-based addresses, one context for every unit id. Holding registers 0..299 start as
their address + 1000, except those set in HOLDING; coils alternate from 0; discrete inputs
are set at every third address; input registers hold 2000 + address.

With MODBUS_PEER_LOG naming a file, the server appends one line per request that reaches the
datastore: "<function code> <address> <count>" (written at once), so a test can see every frame
that wrote or read.
"""
import os
import sys

HOLDING = {100: 0x1234, 101: 0xB0B1, 102: 0xB2B3, 110: 0x4142, 111: 0x4300}


def serve(port):
    from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
    import asyncio
    from pymodbus.server.async_io import ModbusTcpServer
    from pymodbus.transaction import ModbusSocketFramer

    holding = [1000 + a for a in range(300)]
    for a, v in HOLDING.items():
        holding[a] = v
    log_path = os.environ.get("MODBUS_PEER_LOG")
    context_class = ModbusSlaveContext
    if log_path:

        class LoggingContext(ModbusSlaveContext):
            def _note(self, fc, address, count):
                with open(log_path, "a", encoding="ascii") as log:
                    log.write(f"{fc} {address} {count}\n")

            def getValues(self, fc_as_hex, address, count=1):
                self._note(fc_as_hex, address, count)
                return super().getValues(fc_as_hex, address, count)

            def setValues(self, fc_as_hex, address, values):
                self._note(fc_as_hex, address, len(values))
                return super().setValues(fc_as_hex, address, values)

        context_class = LoggingContext
    store = context_class(
        co=ModbusSequentialDataBlock(0, [a % 2 for a in range(2100)]),
        di=ModbusSequentialDataBlock(0, [1 if a % 3 == 0 else 0 for a in range(2100)]),
        hr=ModbusSequentialDataBlock(0, holding),
        ir=ModbusSequentialDataBlock(0, [2000 + a for a in range(300)]),
        zero_mode=True,
    )

    async def run():
        server = ModbusTcpServer(
            ModbusServerContext(slaves=store, single=True), ModbusSocketFramer, address=("127.0.0.1", port)
        )
        await server.serve_forever()

    asyncio.run(run())


def read(port, kind, address, count):
    from pymodbus.client import ModbusTcpClient

    client = ModbusTcpClient("127.0.0.1", port=port)
    client.connect()
    if kind == "coils":
        values = [int(b) for b in client.read_coils(address, count, slave=1).bits[:count]]
    else:
        values = client.read_holding_registers(address, count, slave=1).registers
    client.close()
    print(" ".join(str(v) for v in values))


if __name__ == "__main__":
    port = int(sys.argv[1])
    if sys.argv[2] == "serve":
        serve(port)
    else:
        read(port, sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
