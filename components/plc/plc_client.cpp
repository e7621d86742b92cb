// PlcClient: the factory and the open and close sequence shared by every protocol client.
#include "plc_client.h"

#include <stdexcept>

#include "jtekt_cl_client.h"
#include "m_1e_client.h"
#include "m_3e_client.h"
#include "modbus_client.h"
#include "omron_fins_client.h"

namespace corvantaquor::component::standard::commons::plc {

PlcClient::PlcClient(pctx_t* ctx) : ctx(ctx) {}

PlcClient::~PlcClient() = default;

bool PlcClient::is_enable_grp_func() { return false; }

void PlcClient::open_after() {}

void PlcClient::close_before() {}

// Machine ids and their clients: 1 MC protocol 3E, 2 MC protocol 1E, 3 JTEKT computer link (with
// machine_sub_id), 4 Omron FINS, 13 Modbus TCP. Each joins here together with its protocol;
// until then its id is refused like any unknown one.
std::unique_ptr<PlcClient> PlcClient::create_client(_plc_t* plc) {
    switch (plc->machine_id) {
    case 1: return std::make_unique<mitsubishi::M3eClient>(&plc->pctx);
    case 2: return std::make_unique<mitsubishi::M1eClient>(&plc->pctx);
    case 3: return std::make_unique<jtekt::ComputerLinkClient>(&plc->pctx, plc->machine_sub_id);
    case 4: return std::make_unique<omron::FinsClient>(&plc->pctx);
    case 13: return std::make_unique<modbus::ModbusTcpClient>(&plc->pctx);
    default: break;
    }
    throw std::runtime_error("Invalid plc type");
}

bool PlcClient::open() {
    const bool opened = do_open();
    if (opened) {
        try {
            open_after();
        } catch (...) {
            // Close without the farewell: the greeting that failed was never completed.
            do_close();
            throw;
        }
    }
    return opened;
}

// The socket is closed even when the farewell fails; the failure is passed on after that.
void PlcClient::close() {
    try {
        close_before();
    } catch (...) {
        do_close();
        throw;
    }
    do_close();
}

}  // namespace corvantaquor::component::standard::commons::plc
