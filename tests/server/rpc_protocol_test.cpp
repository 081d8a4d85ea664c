// The wire protocol against an in-process server: framing, authentication,
// dispatch and the answers' form, over real loopback TCP.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel/platform/process.hpp"
#include "server/rpc_fixture.hpp"

namespace orvel::server::testing {
namespace {

using base::Json;

// Carries the token as an argument, unlike the fixture's request(), so a test can send a wrong one
// or erase the member afterwards. There is no params member: a ping is served without it.
Json ping_request(const std::string& token, Json id = 1) {
  Json r = Json::object();
  r["id"] = std::move(id);
  r["method"] = "ping";
  r["auth_token"] = token;
  return r;
}

// A request line of exactly `size` bytes (without its newline): a ping whose
// padding member fills it up.
std::string padded_ping(const std::string& token, std::size_t size) {
  // The token goes into the JSON text unescaped, which holds because it is made of lowercase hex
  // digits.
  const std::string head = R"({"id": 9, "method": "ping", "auth_token": ")" + token + R"(", "pad": ")";
  const std::string tail = "\"}";
  // The size must be at least that of head and tail together, or the unsigned subtraction wraps
  // around. With a 64-character token the head takes 118 bytes and the tail 2, so a size of 300
  // gives 180 bytes of padding and 301 gives 181.
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// ---- framing ---------------------------------------------------------------------------------

TEST_F(RpcTest, PipelinedRequestsAreAnsweredInOrder) {
  auto c = client();
  // Both lines go out in one send, so the server has to split them at the newline and keep the
  // second while it answers the first.
  c.send(base::dumps(ping_request(server_->auth_token(), 1)) + "\n" +
         base::dumps(ping_request(server_->auth_token(), 2)) + "\n");
  EXPECT_EQ(c.answer()["id"], 1);
  EXPECT_EQ(c.answer()["id"], 2);
}

TEST_F(RpcTest, RequestWrittenByteByByteGetsOneAnswer) {
  auto c = client();
  const std::string line = base::dumps(ping_request(server_->auth_token(), "slow")) + "\n";
  // The server may see the line in many small receives and has to gather them until the newline; a
  // parse attempted on a partial line would show up here as a -3 answer.
  for (char byte : line) c.send(std::string_view(&byte, 1));
  const Json answer = c.answer();
  EXPECT_EQ(answer["id"], "slow");
  EXPECT_EQ(answer["result"]["alive"], true);
}

TEST_F(RpcTest, LineOfExactlyTheCapIsAnswered) {
  auto c = client();
  // The cap counts the line without its newline: cap + 1 bytes are sent in all, and the request
  // must still be served.
  const std::string line = padded_ping(server_->auth_token(), _MAX_REQUEST_SIZE) + "\n";
  // Uneven pieces, so the newline arrives after the buffer reached the cap.
  for (std::size_t at = 0; at < line.size(); at += 65'537) c.send(std::string_view(line).substr(at, 65'537));
  const Json answer = c.answer();
  EXPECT_EQ(answer["id"], 9);
  EXPECT_EQ(answer["result"]["alive"], true);
}

TEST_F(RpcTest, StreamPastTheCapWithoutNewlineIsClosedUnanswered) {
  auto c = client();
  // No newline ever comes, so the server has to give up on the size alone. Unlike a malformed
  // line, which gets a -3 answer first, this one is closed without a word.
  c.send(std::string(_MAX_REQUEST_SIZE + _RECV_CHUNK, 'x'));
  EXPECT_TRUE(c.closed_without_answer());
}

// The newline of a line past the cap may come in the same receive as the
// bytes that pass it: the line is refused all the same.
TEST_F(RpcTest, LineOneByteOverTheCapInOneReceiveIsClosedUnanswered) {
  // The server from SetUp must be gone before another starts in its place. The new one has its own
  // port and token, so the clients and request lines below are made after the restart.
  stop_server();
  RpcServerOptions options;
  options.max_request_size = 300;
  start_server(true, options);
  struct Case {
    std::size_t size;
    bool after_short_request;  // a short request ahead of it in the same send
    bool answered;
  };
  // The cap holds for each line, not for what is buffered. In the third case a short ping and a
  // 300-byte line arrive together, well over 300 bytes in all, and both are answered; in the
  // fourth the 301-byte line is refused, but only after the ping ahead of it got its answer.
  const std::vector<Case> cases = {{300, false, true}, {301, false, false}, {300, true, true}, {301, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.after_short_request ? " after a short request" : ""));
    auto conn = client();
    std::string bytes;
    if (c.after_short_request) bytes = base::dumps(ping_request(server_->auth_token(), 1)) + "\n";
    bytes += padded_ping(server_->auth_token(), c.size) + "\n";
    conn.send(bytes);
    if (c.after_short_request) {
      EXPECT_EQ(conn.answer()["id"], 1);
    }
    if (c.answered) {
      EXPECT_EQ(conn.answer()["id"], 9);
    } else {
      EXPECT_TRUE(conn.closed_without_answer());
    }
  }
}

TEST_F(RpcTest, CarriageReturnBeforeNewlineIsServed) {
  auto c = client();
  // The carriage return stays at the end of the line, where JSON allows it as whitespace.
  c.send(base::dumps(ping_request(server_->auth_token(), 3)) + "\r\n");
  EXPECT_EQ(c.answer()["result"]["alive"], true);
}

TEST_F(RpcTest, UnfinishedLastRequestIsNeverAnswered) {
  auto c = client();
  // The JSON is complete and the token right; only the newline is absent. The newline alone ends a
  // request, so the end of the stream must not make the server run what it has buffered.
  c.send(base::dumps(ping_request(server_->auth_token())));
  c.finish_sending();
  EXPECT_TRUE(c.closed_without_answer());
}

// Malformed lines get -3 with id null, and the connection closes.
TEST_F(RpcTest, MalformedLinesAreRefusedAndClose) {
  struct Case {
    std::string line;
    std::string message_start;
  };
  // In order: an empty line, which is refused rather than skipped; a second value after a complete
  // one; three valid JSON values that are not objects; and a raw 0xff byte, which is never valid
  // UTF-8. No line carries a token, so these checks come before authentication.
  const std::vector<Case> cases = {
      {"", "Invalid JSON: "},
      {"{\"id\": 1, \"method\": \"ping\"} {}", "Invalid JSON: "},
      {"[]", "request must be an object"},
      {"42", "request must be an object"},
      {"\"ping\"", "request must be an object"},
      {"{\"id\": 1, \"method\": \"p\xffng\"}", "Invalid JSON: 'utf-8' codec can't decode byte 0xff"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.line);
    auto c = client();
    c.send(tc.line + "\n");
    const Json answer = c.answer();
    // The id is null even for the lines that contain "id": 1, since no request was accepted from
    // which to take it.
    EXPECT_TRUE(answer["id"].is_null());
    EXPECT_EQ(answer["error"]["code"], -3);
    EXPECT_EQ(answer["error"]["message"].get<std::string>().rfind(tc.message_start, 0), 0u) << answer.dump();
    EXPECT_TRUE(c.closed_without_answer());
  }
}

// ---- authentication -----------------------------------------------------------------------------

TEST_F(RpcTest, WrongOrMissingTokensAreRefusedAndClose) {
  std::string off_by_one = server_->auth_token();
  // Keeps the length and always changes the last digit: a token ending in 7 now ends in a, one
  // ending in a now ends in b.
  off_by_one.back() = off_by_one.back() == 'a' ? 'b' : 'a';
  std::string non_ascii = server_->auth_token();
  // Two bytes replace one, so this token is also a byte longer. They are valid UTF-8, so the line
  // parses and fails at the token check with -4, not as malformed with -3.
  non_ascii.replace(non_ascii.size() - 1, 1, "\xc3\xa9");  // the last digit becomes an e with an accent
  const std::vector<std::pair<std::string, Json>> cases = {
      {"missing", nullptr},  {"number", 12345},           {"one character off", off_by_one},
      {"non-ASCII", non_ascii}, {"empty", ""},           {"longer", server_->auth_token() + "0"},
  };
  for (const auto& [name, token] : cases) {
    SCOPED_TRACE(name);
    Json r = ping_request("", "req-" + name);
    // A null in the table stands for leaving the member out; no request here sends a null token.
    if (token.is_null())
      r.erase("auth_token");
    else
      r["auth_token"] = token;
    // A refusal closes the connection, so each case needs a new one.
    auto c = client();
    const Json answer = c.call(r);
    // The line did parse, so the refusal can echo its id, unlike the -3 answers.
    EXPECT_EQ(answer["id"], "req-" + name);
    EXPECT_EQ(answer["error"]["code"], -4);
    EXPECT_EQ(answer["error"]["message"], "Authentication required");
    EXPECT_TRUE(c.closed_without_answer());
  }
}

TEST_F(RpcTest, MalformedLineWithoutTokenIsMalformedFirst) {
  auto c = client();
  // The token is a member of the request, so a line that does not parse has none to check, and -3
  // wins over -4.
  c.send("{not json\n");
  EXPECT_EQ(c.answer()["error"]["code"], -3);
}

TEST_F(RpcTest, EveryRequestIsAuthenticatedByItself) {
  auto c = client();
  EXPECT_EQ(c.call(ping_request(server_->auth_token()))["result"]["alive"], true);
  Json bare = ping_request("");
  bare.erase("auth_token");
  // The ping before it was accepted on this same connection, but that acceptance does not carry
  // over to a request without a token.
  EXPECT_EQ(c.call(bare)["error"]["code"], -4);
}

TEST_F(RpcTest, WithoutAuthAnyTokenOrNoneIsServed) {
  stop_server();
  start_server(false);
  EXPECT_EQ(server_->auth_token(), "");
  auto c = client();
  Json bare = ping_request("");
  bare.erase("auth_token");
  EXPECT_EQ(c.call(bare)["result"]["alive"], true);
  EXPECT_EQ(c.call(ping_request("whatever"))["result"]["alive"], true);
  Json numeric = ping_request("");
  // With authentication off even the token's type goes unchecked; the server with authentication
  // refuses a number with -4.
  numeric["auth_token"] = 5;
  EXPECT_EQ(c.call(numeric)["result"]["engine"], "orvel");
}

// ---- dispatch ------------------------------------------------------------------------------------

TEST_F(RpcTest, UnknownOrAbsentMethodKeepsTheConnection) {
  auto c = client();
  Json fetch = request("fetch");
  Json answer = c.call(fetch);
  EXPECT_EQ(answer["error"]["code"], -1);
  EXPECT_EQ(answer["error"]["message"], "Unknown method: 'fetch' (Orvel serves the locked 11-verb surface)");
  // The method name "x" is only a placeholder, erased on the next line. An absent method is then
  // reported as an empty name.
  Json absent = request("x");
  absent.erase("method");
  answer = c.call(absent);
  EXPECT_EQ(answer["error"]["message"], "Unknown method: '' (Orvel serves the locked 11-verb surface)");
  EXPECT_EQ(c.call(request("ping"))["result"]["alive"], true);
}

TEST_F(RpcTest, BulkLoadBeginOnAFailingStoreIsAnErrorAnswer) {
  sqlite()->close();  // every store operation of the engine, which is not closed, now fails
  auto c = client();
  Json params = Json::object();
  params["state"] = "begin";
  const Json answer = c.call(request("bulk_load", params));
  // The store's failure comes back as a top-level error with code -1, not inside the result as an
  // unknown node does in sdk_show.
  ASSERT_TRUE(answer.contains("error")) << answer.dump();
  EXPECT_EQ(answer["error"]["code"], -1);
  EXPECT_NE(answer["error"]["message"].get<std::string>().find("closed database"), std::string::npos) << answer.dump();
  // The window stayed closed and the connection serves on.
  EXPECT_EQ(c.call(request("bulk_load"))["result"], Json({{"bulk_load", "closed"}, {"changed", false}}));
}

TEST_F(RpcTest, AnyIdIsEchoed) {
  auto c = client();
  for (const Json& id : {Json(7), Json("abc"), Json::parse(R"({"a": [1, null]})"), Json::parse("[1, 2]"), Json(nullptr),
                         Json(1.5), Json(true)}) {
    SCOPED_TRACE(id.dump());
    EXPECT_EQ(c.call(request("ping", Json::object(), id))["id"], id);
  }
  // A request without an id is still answered, with id null, so a client cannot leave the id out
  // to avoid an answer.
  Json no_id = request("ping");
  no_id.erase("id");
  EXPECT_TRUE(c.call(no_id)["id"].is_null());
}

// An id that standard JSON cannot carry back (NaN, an infinity, a number too
// large for a double) is refused like any unparsable line; every other id is
// echoed, and every answer line is standard JSON.
TEST_F(RpcTest, IdsWithoutAStandardJsonFormAreRefused) {
  struct Case {
    // Spliced into the line as raw text, so the server receives exactly this spelling and no
    // serialiser can change it on the way.
    std::string id;  // as written on the line
    bool refused;
  };
  // 400 nines are close to 1e400, past the largest double of about 1.8e308, so this integer is
  // refused. The 30-digit integer below exceeds 64 bits too but fits a double's range, and is
  // echoed.
  const std::string digits(400, '9');
  const std::vector<Case> cases = {
      {"1e400", true},
      {"-1e400", true},
      {digits, true},
      {"-" + digits, true},
      {"NaN", true},
      {"Infinity", true},
      {"-Infinity", true},
      {"[1, NaN]", true},
      {R"({"a": {"b": Infinity}})", true},
      {"7", false},
      {"-1", false},
      {"1.5", false},
      {"1e300", false},
      {"18446744073709551615", false},
      {"123456789012345678901234567890", false},
      {R"("NaN")", false},
      {R"([1, "Infinity"])", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters because two of the ids are 400 digits long.
    SCOPED_TRACE(c.id.substr(0, 40));
    auto conn = client();
    conn.send(R"({"id": )" + c.id + R"(, "method": "ping", "auth_token": ")" + server_->auth_token() + "\"}\n");
    const auto line = conn.line();
    ASSERT_TRUE(line);
    // With exceptions off, nlohmann's parser returns a discarded value on failure. It rejects NaN
    // and Infinity, so an answer that echoed one would be caught here.
    const auto strict = nlohmann::json::parse(*line, nullptr, false);
    ASSERT_FALSE(strict.is_discarded()) << "not standard JSON: " << *line;
    const Json answer = base::loads(*line);
    if (c.refused) {
      EXPECT_TRUE(answer["id"].is_null());
      EXPECT_EQ(answer["error"]["code"], -3);
      EXPECT_EQ(answer["error"]["message"].get<std::string>().rfind("Invalid JSON: ", 0), 0u) << *line;
      EXPECT_TRUE(conn.closed_without_answer());
    } else {
      // Compares parsed values, not spellings: both sides go through base::loads, so a large
      // number may be written differently in the answer as long as it reads back the same.
      EXPECT_EQ(answer["id"], base::loads(c.id));
      EXPECT_EQ(answer["result"]["alive"], true);
    }
  }
}

TEST_F(RpcTest, ParamsThatAreNoObjectMeanDefaults) {
  // Puts a memory in the store, so that the lists compared below are not merely both empty.
  remember_id("The kettle is in the second cupboard.");
  auto c = client();
  for (const Json& params : {Json(nullptr), Json::array({1, 2}), Json("text"), Json(false)}) {
    SCOPED_TRACE(params.dump());
    const Json answer = c.call(request("sdk_nodes", params));
    // The defaults are an empty text and a limit of 20. The array [1, 2] is ignored like the
    // others, not taken as positional arguments.
    EXPECT_EQ(answer["result"], engine_->nodes("", 20));
  }
}

TEST_F(RpcTest, ValuesReachTheEngineUnconverted) {
  remember_id("The ferry leaves at nine.");
  auto c = client();
  // A null limit is passed on, not replaced by the default.
  Json params = Json::object();
  params["query"] = "ferry";
  params["limit"] = nullptr;
  // The same call made directly on the engine gives the expected value, so the test holds whatever
  // the engine makes of a null limit.
  EXPECT_EQ(c.call(request("sdk_recall", params))["result"], engine_->recall("ferry", Json(nullptr)));
  params["limit"] = "2";
  const Json text_limit = c.call(request("sdk_recall", params))["result"];
  EXPECT_FALSE(text_limit.contains("error")) << text_limit.dump();
  // A text parameter of another kind fails the request, naming it; the
  // connection stays.
  Json show = Json::object();
  show["node_id"] = 5;
  Json answer = c.call(request("sdk_show", show));
  EXPECT_EQ(answer["error"]["code"], -1);
  // The message names the kind in Python's terms: int for a number such as 5, and NoneType for
  // null below.
  EXPECT_EQ(answer["error"]["message"], "node_id must be a text, not int");
  Json recall = Json::object();
  recall["query"] = nullptr;
  EXPECT_EQ(c.call(request("sdk_recall", recall))["error"]["message"], "query must be a text, not NoneType");
  EXPECT_EQ(c.call(request("ping"))["result"]["alive"], true);
}

TEST_F(RpcTest, ContentIsEmptyOrTextOrAFailure) {
  auto c = client();
  // Null, false, 0, an empty text and an empty array all count as empty content, and the engine's
  // complaint comes inside the result. The 42 further down is neither empty nor a text, so it
  // fails as a top-level error instead.
  for (const Json& empty : {Json(nullptr), Json(false), Json(0), Json(""), Json::array()}) {
    SCOPED_TRACE(empty.dump());
    Json params = Json::object();
    params["content"] = empty;
    EXPECT_EQ(c.call(request("sdk_remember", params))["result"]["error"], "content is empty");
  }
  Json params = Json::object();
  params["content"] = 42;
  EXPECT_EQ(c.call(request("sdk_remember", params))["error"]["message"], "content must be a text, not int");
}

TEST_F(RpcTest, RememberTakesEveryFieldAndRecallFindsIt) {
  auto c = client();
  Json params = Json::object();
  params["content"] = "The invoice for March was paid on the 12th.";
  params["classification"] = "fact";
  params["confidence"] = 0.8;
  params["valid_from"] = "2024-03-12";
  params["valid_to"] = nullptr;
  const Json stored = c.call(request("sdk_remember", params))["result"];
  ASSERT_TRUE(stored.contains("node_id")) << stored.dump();
  EXPECT_EQ(stored["classification"], "fact");
  Json bad_time = params;
  bad_time["content"] = "Another memory.";
  bad_time["valid_from"] = 5;
  // A wrong kind of time is refused inside the result as invalid_param, while a wrong kind of
  // content or node_id gives a top-level error.
  EXPECT_EQ(c.call(request("sdk_remember", bad_time))["result"]["error_type"], "invalid_param");
  Json query = Json::object();
  query["query"] = "invoice March";
  const Json found = c.call(request("sdk_recall", query))["result"];
  // Looks for the node's id anywhere in the dumped result, so the test does not depend on how
  // recall lays out its rows.
  EXPECT_NE(found.dump().find(stored["node_id"].get<std::string>()), std::string::npos) << found.dump();
}

TEST_F(RpcTest, EngineFailuresTravelInsideTheResult) {
  auto c = client();
  Json params = Json::object();
  params["node_id"] = "0000dead";
  const Json answer = c.call(request("sdk_show", params));
  EXPECT_FALSE(answer.contains("error"));
  EXPECT_EQ(answer["result"]["error_type"], "not_found");
}

TEST_F(RpcTest, ServerMethodsAnswerThemselves) {
  auto c = client();
  const Json ping = c.call(request("ping"))["result"];
  // Compares the whole object, so a member added to the ping answer fails this test too.
  EXPECT_EQ(ping, Json::parse(R"({"alive": true, "pid": )" + std::to_string(platform::current_pid()) +
                              R"(, "engine": "orvel"})"));
  const Json status = c.call(request("sdk_status"))["result"];
  // The server's status is the engine's own plus the two members set below. The engine is asked a
  // second time here, so its status must not change between the two calls.
  Json expected = engine_->status();
  expected["memsdk_protocol_version"] = "2.3";
  expected["engine"] = "orvel";
  EXPECT_EQ(status, expected);
  const Json bulk = c.call(request("bulk_load"))["result"];
  EXPECT_EQ(bulk["bulk_load"], "closed");
}

TEST_F(RpcTest, AnswersArePureAsciiLines) {
  auto c = client();
  Json params = Json::object();
  // Holds characters of two, three and four UTF-8 bytes, and a line break that must be escaped or
  // it would end the answer line early.
  params["content"] = "Caf\xc3\xa9 au lait \xe2\x98\x95 and a line\nbreak, \xf0\x9f\x98\x80.";
  const std::string id = c.call(request("sdk_remember", params))["result"]["node_id"];
  Json show = Json::object();
  show["node_id"] = id;
  // Sent by hand rather than through call(), because the checks below need the raw bytes of the
  // line before any parsing.
  c.send(base::dumps(request("sdk_show", show)) + "\n");
  const auto line = c.line();
  ASSERT_TRUE(line);
  // The bytes are read as unsigned: where plain char is signed, a byte from 0x80 up would be
  // negative and pass the comparison.
  for (unsigned char byte : *line) ASSERT_LT(byte, 0x80) << *line;
  EXPECT_NE(line->find("Caf\\u00e9"), std::string::npos) << *line;
  // The last character is U+1F600, beyond 16 bits, so JSON escapes it as a surrogate pair: 0x1F600
  // - 0x10000 = 0xF600, whose upper bits 0x3D give d83d and whose lower ten bits 0x200 give de00.
  EXPECT_NE(line->find("\\ud83d\\ude00"), std::string::npos) << *line;
  EXPECT_EQ(base::loads(*line)["result"]["content"], params["content"]);
}

}  // namespace
}  // namespace orvel::server::testing
