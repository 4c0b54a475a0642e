/*
 * Serves the price list and takes payment orders from creation to fulfilment. createOrder prices a
 * product from the catalog and stores the order; getOrder and setOrderStatus move it on later. No
 * timer runs here: a pending order is auto-paid or expired only when getOrder passes it to
 * refreshOrder. Both ways of paying end in fulfil, which credits the user.
 */
#include "account/payments.hpp"

#include "account/tiers.hpp"
#include "util/util.hpp"

#include <algorithm>
#include <cstdio>

namespace kb {

namespace {

constexpr std::int64_t kOrderLifetimeMs = 15 * 60 * 1000;

Response tiers(Ctx& ctx) {
  // The returned user is not used, as the list is the same for everyone.
  ctx.user();
  ordered_json list = ordered_json::array();
  for (const auto& t : kTiers) {
    list.push_back({{"code", t.code},
                    {"name", t.name},
                    {"quota5h", t.quota5h},
                    {"quota7d", t.quota7d},
                    {"priceMonthlyCents", t.monthly},
                    {"priceYearlyCents", t.yearly},
                    {"purchasable", t.purchasable}});
  }
  ordered_json packs = ordered_json::array();
  for (const auto& p : kPacks) {
    packs.push_back({{"code", p.code}, {"name", p.name}, {"priceCents", p.priceCents}, {"tokensGranted", p.tokens}});
  }
  return envelope(ordered_json{{"tiers", list}, {"tokenPacks", packs}});
}

// Has no guard of its own against a second call, which would credit the user twice, so callers
// must first check that the order is not paid. If the user no longer exists, the order is still
// marked paid.
void fulfil(Store& store, Order& order) {
  std::string now = isoNow();
  order.status = "paid";
  order.paidAt = now;
  order.fulfilledAt = now;
  User* user = store.userById(order.userId);
  if (user) {
    if (order.skuType == "token_pack") {
      for (const auto& p : kPacks) {
        if (order.skuCode == p.code) {
          user->tokenPackBalance += p.tokens;
          user->lifetimeRecharged += p.tokens;
        }
      }
    } else {
      std::int64_t base = nowMs();
      // Called for its side effect: a plan that has run out is reset to "free" first, so it does
      // not count as a renewal below.
      currentTier(*user);
      if (user->tierCode == order.skuCode && user->tierExpiresAt) {
        // Renewal: the new period starts where the paid one ends.
        if (auto end = parseIsoTime(*user->tierExpiresAt)) base = std::max(base, *end);
      }
      user->tierCode = order.skuCode;
      // With 10 days left on the same tier, a monthly order ends 40 days from now. Buying a
      // different tier replaces the old one at once, and its remaining days are not carried over.
      user->tierExpiresAt = isoTime(base + (order.skuType == "tier_yearly" ? 365 : 30) * kDayMs);
    }
  }
  store.changed();
}

// Pending orders run out, and with --auto-pay-seconds are paid after that delay.
void refreshOrder(Store& store, Order& order) {
  if (order.status != "pending") return;
  std::int64_t now = nowMs();
  // Payment is tried before expiry but only within the order's lifetime. With a delay of 10
  // seconds, a look after 9 seconds leaves the order pending, one after 12 pays it, and a first
  // look after 16 minutes expires it. paidAt is the time of that look, not the moment the delay
  // ended.
  if (store.options.autoPaySeconds > 0 && now - order.createdAtMs >= store.options.autoPaySeconds * 1000LL &&
      now <= order.expiresAtMs) {
    fulfil(store, order);
  } else if (now > order.expiresAtMs) {
    order.status = "expired";
    store.changed();
  }
}

Response createOrder(Ctx& ctx) {
  User& user = ctx.user();
  const json& body = ctx.body();
  std::string skuType = requireString(body, "skuType", "缺少 skuType");
  std::string skuCode = requireString(body, "skuCode", "缺少 skuCode");
  // Stays 0 when no purchasable product matches; the check after the lookups turns that into
  // SkuNotFound.
  std::int64_t amount = 0;
  std::string description;
  if (skuType == "tier_monthly" || skuType == "tier_yearly") {
    for (const auto& t : kTiers) {
      if (skuCode == t.code && t.purchasable) {
        amount = skuType == "tier_monthly" ? t.monthly : t.yearly;
        description = std::string(t.name) + (skuType == "tier_monthly" ? " 月付" : " 年付");
      }
    }
  } else if (skuType == "token_pack") {
    for (const auto& p : kPacks) {
      if (skuCode == p.code) {
        amount = p.priceCents;
        description = p.name;
      }
    }
  } else {
    throw ApiError(400, "skuType 只能是 tier_monthly、tier_yearly 或 token_pack", "BadRequest");
  }
  if (amount <= 0) throw ApiError(400, "商品不存在或不可购买: " + skuCode, "SkuNotFound");
  std::int64_t now = nowMs();
  Order o;
  std::string stamp = isoTime(now);
  char no[64];
  // The slices skip the separators of the ISO time, leaving year to second as 14 digits. The
  // counter tells apart orders made in the same second, and only its last four digits are used: 12
  // gives 0012 and 10003 gives 0003.
  std::snprintf(no, sizeof no, "KB%s%s%s%s%s%s%04llu", stamp.substr(0, 4).c_str(), stamp.substr(5, 2).c_str(),
                stamp.substr(8, 2).c_str(), stamp.substr(11, 2).c_str(), stamp.substr(14, 2).c_str(),
                stamp.substr(17, 2).c_str(), static_cast<unsigned long long>(ctx.store.nextOrderNo++ % 10000));
  o.orderNo = no;
  o.userId = user.id;
  o.skuType = skuType;
  o.skuCode = skuCode;
  // The price and description are copied into the order, so a later catalog change does not alter
  // it.
  o.amountCents = amount;
  o.description = description;
  o.codeUrl = "kelvro-demo-pay://order/" + o.orderNo;
  o.createdAtMs = now;
  o.expiresAtMs = now + kOrderLifetimeMs;
  ctx.store.orders[o.orderNo] = o;
  ctx.store.changed();
  ordered_json data;
  data["orderNo"] = o.orderNo;
  data["codeUrl"] = o.codeUrl;
  data["expiresAt"] = isoTime(o.expiresAtMs);
  data["amountCents"] = o.amountCents;
  data["description"] = o.description;
  return envelope(data, "下单成功");
}

Response getOrder(Ctx& ctx) {
  User& user = ctx.user();
  auto it = ctx.store.orders.find(ctx.params.at(0));
  // Another user's order gets the same 404 as a missing one, so the reply does not reveal that it
  // exists.
  if (it == ctx.store.orders.end() || it->second.userId != user.id) throw ApiError(404, "订单不存在", "OrderNotFound");
  // Must run before the fields are read, or the reply could show a pending order that is already
  // due.
  refreshOrder(ctx.store, it->second);
  const Order& o = it->second;
  ordered_json data;
  data["orderNo"] = o.orderNo;
  data["status"] = o.status;
  data["paidAt"] = o.paidAt ? ordered_json(*o.paidAt) : ordered_json(nullptr);
  data["fulfilledAt"] = o.fulfilledAt ? ordered_json(*o.fulfilledAt) : ordered_json(nullptr);
  data["expiresAt"] = isoTime(o.expiresAtMs);
  return envelope(data);
}

}  // namespace

// Shows the order as stored, without refreshOrder, so an overdue order can still read "pending"
// here.
ordered_json orderJson(const Order& o) {
  ordered_json j;
  j["orderNo"] = o.orderNo;
  j["userId"] = o.userId;
  j["skuType"] = o.skuType;
  j["skuCode"] = o.skuCode;
  j["amountCents"] = o.amountCents;
  j["description"] = o.description;
  j["codeUrl"] = o.codeUrl;
  j["status"] = o.status;
  j["createdAt"] = isoTime(o.createdAtMs);
  j["expiresAt"] = isoTime(o.expiresAtMs);
  j["paidAt"] = o.paidAt ? ordered_json(*o.paidAt) : ordered_json(nullptr);
  j["fulfilledAt"] = o.fulfilledAt ? ordered_json(*o.fulfilledAt) : ordered_json(nullptr);
  return j;
}

ordered_json setOrderStatus(Store& store, const std::string& orderNo, const std::string& status) {
  auto it = store.orders.find(orderNo);
  if (it == store.orders.end()) throw ApiError(404, "订单不存在", "OrderNotFound");
  Order& o = it->second;
  if (status != "paid" && status != "expired" && status != "cancelled" && status != "pending") {
    throw ApiError(400, "status 只能是 paid、expired、cancelled 或 pending", "BadRequest");
  }
  if (status == "paid") {
    // Repeating "paid" does nothing, so the credit is given once.
    if (o.status != "paid") fulfil(store, o);
  } else {
    // Paid is final, as nothing here takes back what fulfil granted. Unpaid orders may move
    // freely, but expiresAtMs stays put: an overdue order set back to "pending" expires again at
    // the next getOrder.
    if (o.status == "paid") throw ApiError(400, "已支付的订单不能再改状态", "BadRequest");
    o.status = status;
    store.changed();
  }
  return orderJson(o);
}

void registerPaymentRoutes(Router& router) {
  router.addSync("GET", "/api/tiers", tiers);
  router.addSync("POST", "/api/payments/orders", createOrder);
  router.addSync("GET", "/api/payments/orders/{}", getOrder);
}

}  // namespace kb
