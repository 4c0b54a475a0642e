// GET /api/tiers and the payment orders; the control API's order moves.
#pragma once

#include "http/router.hpp"

namespace kb {

void registerPaymentRoutes(Router& router);

// Control: moves an order to "paid", "expired" or "cancelled".
ordered_json setOrderStatus(Store& store, const std::string& orderNo, const std::string& status);
ordered_json orderJson(const Order& order);

}  // namespace kb
