// TODO(interim): an XDP receive-queue registration records its device, index
// and state only, until the XDP memory models exist.
#include <orvek/netdevice.h>
#include <orvek/string.h>

namespace orvek {

int xdp_rxq_info_reg(xdp_rxq_info* xdp_rxq, net_device* dev, u32 queue_index, unsigned int napi_id)
{
    memset(xdp_rxq, 0, sizeof(*xdp_rxq));
    xdp_rxq->dev = dev;
    xdp_rxq->queue_index = queue_index;
    xdp_rxq->napi_id = napi_id;
    xdp_rxq->reg_state = 1;
    return 0;
}

void xdp_rxq_info_unreg(xdp_rxq_info* xdp_rxq)
{
    if (xdp_rxq->reg_state == 1)
        xdp_rxq->reg_state = 2;
    xdp_rxq->dev = nullptr;
}

}  // namespace orvek
