// The SQL service through the real IPC of kelvro-headless (WebSocket frames).
#include "host_harness.hpp"

#include <gtest/gtest.h>

namespace kelvro::test {
namespace {

TEST(HeadlessSql, LoadInsertAndSelectThroughTheWebSocket) {
  HeadlessProcess host(KELVRO_HEADLESS_BIN);
  const ojson db = "sqlite:kelvro.db";
  auto load = host.call("plugin:sql|load", {{"db", db}});
  ASSERT_TRUE(load.ok) << load.error;
  EXPECT_EQ(load.value, db);
  EXPECT_TRUE(stdfs::exists(host.root() / "config/com.kelvro.app/kelvro.db"));

  auto conv = host.call("plugin:sql|execute", {{"db", db},
                                               {"query", "INSERT INTO conversations (id, created_at, updated_at) VALUES (?, ?, ?)"},
                                               {"values", {"conv_1", 1, 2}}});
  ASSERT_TRUE(conv.ok) << conv.error;
  const char* insert =
      "INSERT INTO memories (id, name, description, type, content, created_at, updated_at, pinned, embedding) "
      "VALUES (?, 'n', 'd', 'user', 'c', 1, 1, ?, ?)";
  auto mem = host.call("plugin:sql|execute",
                       {{"db", db}, {"query", insert}, {"values", {"mem_1", true, ojson::array({0, 0, 128, 63})}}});
  ASSERT_TRUE(mem.ok) << mem.error;
  EXPECT_EQ(fw::dump_compact(mem.value), "[1,1]");

  auto rows = host.call("plugin:sql|select", {{"db", db},
                                              {"query", "SELECT embedding, pinned, id FROM memories"},
                                              {"values", ojson::array()}});
  ASSERT_TRUE(rows.ok) << rows.error;
  EXPECT_EQ(fw::dump_compact(rows.value), R"([{"embedding":[0,0,128,63],"pinned":1,"id":"mem_1"}])");

  auto dup = host.call("plugin:sql|execute",
                       {{"db", db},
                        {"query", "INSERT INTO messages (id, conversation_id, position, role, created_at) VALUES (?, 'conv_1', 0, 'user', 1)"},
                        {"values", {"m1"}}});
  ASSERT_TRUE(dup.ok) << dup.error;
  dup = host.call("plugin:sql|execute",
                  {{"db", db},
                   {"query", "INSERT INTO messages (id, conversation_id, position, role, created_at) VALUES (?, 'conv_1', 0, 'user', 1)"},
                   {"values", {"m2"}}});
  EXPECT_EQ(dup.error, "UNIQUE constraint failed: messages.conversation_id, messages.position");

  auto other = host.call("plugin:sql|load", {{"db", "sqlite:other.db"}});
  EXPECT_EQ(other.error, "database not allowed by the scope of the main window: sqlite:other.db");
}

}  // namespace
}  // namespace kelvro::test
