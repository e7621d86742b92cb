"""A Modbus TCP peer for the PLC library's tests: pymodbus's own server on 127.0.0.1.

usage: modbus_peer.py PORT serve     -- serves the datastore below until killed
       modbus_peer.py PORT serve quiet
                                      -- the same without pymodbus's line for each exception
                                         reply it sends (a test that reads past the table)
       modbus_peer.py PORT read KIND ADDRESS COUNT
                                      -- pymodbus's client reads what our client wrote and
                                         prints the values, one line, blank-separated

       modbus_peer.py PORT table     -- prints the datastore below, one area a line:
                                         "co", "di", "hr" or "ir" and its values from address 0
                                         (libmodbus's peer serves the same table)
       modbus_peer.py PORT hook MODE LOG
                                      -- serves the same datastore, but every reply to a request
                                         that starts at HOOK_ADDRESS is spoiled as MODE says;
                                         each connection appends "open" to LOG when made and
                                         "closed" when gone

Zero-based addresses, one context for every unit id. Holding registers 0..299 start as
their address + 1000, except those set in HOLDING; coils alternate from 0; discrete inputs
are set at every third address; input registers hold 2000 + address.

With MODBUS_PEER_LOG naming a file, the server appends one line per request that reaches the
datastore: "<function code> <address> <count>" (written at once), so a test can see every frame
that wrote or read.

Hook modes (the reply's own bytes are changed; its transaction id is 0, as our client sends):
  tid            transaction id 00 01
  pid            protocol id 00 01
  exception      an exception reply, code 2, to the request's function
  bad-exception  an exception reply to another function (function + 1, bit 7 set)
  length         one register more than asked (byte count + 2), a well-formed longer frame
  function       function 3 answered as 4 and 4 as 3, the length unchanged
  shape          functions 3 and 4 answered as 16 (whose echo has four bytes after the code:
                 one more than this reply of one register holds), the length unchanged
  count          writes: the echoed quantity + 1
  address        writes: the echoed address + 1
  late           the whole reply, LATE_SECONDS after the request
  late=S         the whole reply, S seconds after the request (a PLC slower than its triggers)
  cut            the first half of the reply, then the connection is closed
"""
import os
import sys

HOLDING = {100: 0x1234, 101: 0xB0B1, 102: 0xB2B3, 110: 0x4142, 111: 0x4300}


HOOK_ADDRESS = 99
LATE_SECONDS = 3.0


def table():
    """The four areas' values from address 0: coils, discrete inputs, holding and input registers."""
    holding = [1000 + a for a in range(300)]
    for a, v in HOLDING.items():
        holding[a] = v
    return {
        "co": [a % 2 for a in range(2100)],
        "di": [1 if a % 3 == 0 else 0 for a in range(2100)],
        "hr": holding,
        "ir": [2000 + a for a in range(300)],
    }


def serve(port, handler=None):
    """Serves the table; a handler class (the hooks) replaces pymodbus's connection handler."""
    from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
    import asyncio
    from pymodbus.server.async_io import ModbusTcpServer
    from pymodbus.transaction import ModbusSocketFramer

    areas = table()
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
        co=ModbusSequentialDataBlock(0, areas["co"]),
        di=ModbusSequentialDataBlock(0, areas["di"]),
        hr=ModbusSequentialDataBlock(0, areas["hr"]),
        ir=ModbusSequentialDataBlock(0, areas["ir"]),
        zero_mode=True,
    )

    async def run():
        server = ModbusTcpServer(
            ModbusServerContext(slaves=store, single=True),
            ModbusSocketFramer,
            address=("127.0.0.1", port),
            # A peer killed while a client held an idle connection closed it first, so its side
            # waits out TIME_WAIT on this port for a minute; without SO_REUSEADDR (pymodbus
            # turns asyncio's default off) the next peer on the port cannot bind, exits, and the
            # client never sees it come back. The hooks close connections themselves too.
            allow_reuse_address=True,
            **({"handler": handler} if handler else {}),
        )
        await server.serve_forever()

    asyncio.run(run())


def spoil(mode, frame):
    """The reply frame as MODE spoils it (see the modes above); None for late and cut."""
    f = bytearray(frame)
    func = f[7]
    if mode == "tid":
        f[0:2] = b"\x00\x01"
    elif mode == "pid":
        f[2:4] = b"\x00\x01"
    elif mode in ("exception", "bad-exception"):
        code = func | 0x80 if mode == "exception" else (func + 1) | 0x80
        f = f[0:4] + bytearray([0, 3, f[6], code, 2])
    elif mode == "length":
        f[8] += 2
        f += b"\x00\x00"
        f[4:6] = (len(f) - 6).to_bytes(2, "big")
    elif mode == "function":
        f[7] = {3: 4, 4: 3}.get(func, func)
    elif mode == "shape":
        f[7] = 16 if func in (3, 4) else func
    elif mode == "count":
        f[10:12] = (int.from_bytes(f[10:12], "big") + 1).to_bytes(2, "big")
    elif mode == "address":
        f[8:10] = (int.from_bytes(f[8:10], "big") + 1).to_bytes(2, "big")
    return bytes(f)


def hook(port, mode, log):
    import asyncio
    from pymodbus.server.async_io import ModbusConnectedRequestHandler

    def note(line):
        with open(log, "a", encoding="ascii") as out:
            out.write(line + "\n")

    late_seconds = LATE_SECONDS
    if mode.startswith("late="):
        late_seconds = float(mode[len("late="):])
        mode = "late"

    class Hooked(ModbusConnectedRequestHandler):
        hooked = False

        def connection_made(self, transport):
            note("open")
            super().connection_made(transport)

        def connection_lost(self, call_exc):
            note("closed")
            super().connection_lost(call_exc)

        def execute(self, request, *addr):
            self.hooked = getattr(request, "address", None) == HOOK_ADDRESS
            super().execute(request, *addr)

        def _send_(self, data):
            if not self.hooked:
                self.transport.write(data)
            elif mode == "late":
                asyncio.get_running_loop().call_later(late_seconds, self.late_write, data)
            elif mode == "cut":
                self.transport.write(data[: len(data) // 2])
                self.transport.close()
            else:
                self.transport.write(spoil(mode, data))

        def late_write(self, data):
            if not self.transport.is_closing():
                self.transport.write(data)

    serve(port, Hooked)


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
        if sys.argv[3:] == ["quiet"]:
            import logging

            logging.getLogger("pymodbus").setLevel(logging.CRITICAL)
        serve(port)
    elif sys.argv[2] == "table":
        for area, values in table().items():
            print(area, " ".join(str(v) for v in values))
    elif sys.argv[2] == "hook":
        hook(port, sys.argv[3], sys.argv[4])
    else:
        read(port, sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
