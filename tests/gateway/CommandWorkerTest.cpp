// The gateway's worker: one thread carries out the commands that need the link, in arrival order,
// with a bounded wait; the others are answered at once.
#include "CommandWorker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// A link that answers each exchange with its payload once the test lets it.
class ScriptedLink {
public:
    CCommandAnswer operator()(CCommand const& command) {
        std::string payload = command.sBody.substr(4);
        std::unique_lock<std::mutex> lock(m_);
        seen_.push_back(payload);
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_ || payload != "hold"; });
        if (payload == "throw")
            throw std::length_error("field value too large");
        CCommandAnswer answer;
        answer.nSize = payload.size();
        answer.pBytes.reset(new char[payload.size()]);
        payload.copy(answer.pBytes.get(), payload.size());
        return answer;
    }
    void Open() {
        std::lock_guard<std::mutex> lock(m_);
        open_ = true;
        changed_.notify_all();
    }
    // Waits (bounded) until the link has seen `n` exchanges.
    bool WaitSeen(size_t n) {
        std::unique_lock<std::mutex> lock(m_);
        return changed_.wait_for(lock, 5s, [&] { return seen_.size() >= n; });
    }
    std::vector<std::string> Seen() {
        std::lock_guard<std::mutex> lock(m_);
        return seen_;
    }

private:
    std::mutex m_;
    std::condition_variable changed_;
    bool open_ = false;
    std::vector<std::string> seen_;
};

// The answers as they come: "TAG=reply:<bytes>", "busy", "displaced", "expired", "stopping",
// "failed:<what>".
class Answers {
public:
    // A caller whose command is answered under `tag`; `withdrawn` makes it give the command up.
    class Caller : public CCommandCall {
    public:
        Caller(Answers& answers, std::string tag) : answers_(answers), tag_(std::move(tag)) {}
        void Answer(CCommandAnswer a) override { answers_.Add(tag_ + "=" + Text(a)); }

    private:
        Answers& answers_;
        std::string tag_;
    };

    std::shared_ptr<Caller> For(std::string const& tag) {
        return std::make_shared<Caller>(*this, tag);
    }
    bool WaitCount(size_t n) {
        std::unique_lock<std::mutex> lock(m_);
        return changed_.wait_for(lock, 5s, [&] { return got_.size() >= n; });
    }
    std::vector<std::string> Got() {
        std::lock_guard<std::mutex> lock(m_);
        return got_;
    }

private:
    static std::string Text(CCommandAnswer const& a) {
        if (a.eOutcome == ECommandOutcome::Reply)
            return "reply:" + std::string(a.pBytes ? a.pBytes.get() : "", a.nSize);
        if (a.eOutcome == ECommandOutcome::Failed)
            return "failed:" + a.sError;
        return CommandOutcomeWord(a.eOutcome);
    }
    void Add(std::string text) {
        std::lock_guard<std::mutex> lock(m_);
        got_.push_back(std::move(text));
        changed_.notify_all();
    }

    std::mutex m_;
    std::condition_variable changed_;
    std::vector<std::string> got_;
};

std::string Exchange(std::string const& payload) {
    return "ACxx" + payload;
}

class CommandWorkerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(worker_.Start(), 0); }
    void TearDown() override {
        link_.Open();
        worker_.BeginStop();
        worker_.Join();
    }
    std::shared_ptr<Answers::Caller> Submit(std::string const& payload,
                                            std::string const& client = "10.0.0.1") {
        auto caller = answers_.For(payload);
        caller->sClient = client;
        worker_.Handle(Exchange(payload), caller);
        return caller;
    }

    ScriptedLink link_;
    Answers answers_;
    CCommandWorker worker_{[this](CCommand const& command, char*) { return link_(command); }};
};

} // namespace

// One exchange under way, sixteen waiting: the next is refused at once; the waiting ones are
// carried out in the order they came.
TEST_F(CommandWorkerTest, KeepsArrivalOrderAndBoundsTheWait) {
    Submit("hold");
    ASSERT_TRUE(link_.WaitSeen(1));
    std::vector<std::string> expected{"hold=reply:hold"};
    for (size_t i = 0; i < CCommandWorker::MAX_WAITING; ++i) {
        Submit("w" + std::to_string(i));
        expected.push_back("w" + std::to_string(i) + "=reply:w" + std::to_string(i));
    }
    Submit("over");
    EXPECT_EQ(answers_.Got(), std::vector<std::string>{"over=busy"});
    EXPECT_FALSE(worker_.Idle());

    link_.Open();
    ASSERT_TRUE(answers_.WaitCount(expected.size() + 1));
    auto got = answers_.Got();
    got.erase(got.begin());
    EXPECT_EQ(got, expected);
    EXPECT_EQ(link_.Seen().size(), expected.size());
}

// The places are shared between clients: with all of them taken, a client with fewer waiting
// takes the place of the newest command of the client with the most; the worker takes the
// clients' commands in turn, each client's in arrival order.
TEST_F(CommandWorkerTest, ClientsShareThePlaces) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> submitted; // client, tag
        std::vector<std::string> atOnce;                            // answered before the link
        std::vector<std::string> inTurn;                            // the link's order after it
    } cases[] = {
        {"a flooder and a screen",
         {{"A", "a0"},
          {"A", "a1"},
          {"A", "a2"},
          {"A", "a3"},
          {"A", "a4"},
          {"A", "a5"},
          {"A", "a6"},
          {"A", "a7"},
          {"A", "a8"},
          {"A", "a9"},
          {"A", "a10"},
          {"A", "a11"},
          {"A", "a12"},
          {"A", "a13"},
          {"A", "a14"},
          {"A", "a15"},
          {"B", "b0"},
          {"A", "a16"},
          {"B", "b1"}},
         {"a15=displaced", "a16=busy", "a14=displaced"},
         {"a0", "b0", "a1", "b1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9", "a10", "a11",
          "a12", "a13"}},
        {"three clients in turn",
         {{"A", "a0"}, {"A", "a1"}, {"A", "a2"}, {"B", "b0"}, {"C", "c0"}, {"C", "c1"}},
         {},
         {"a0", "b0", "c0", "a1", "c1", "a2"}},
        {"even shares: the newcomer of a full share is refused",
         {{"A", "a0"},
          {"A", "a1"},
          {"A", "a2"},
          {"A", "a3"},
          {"A", "a4"},
          {"A", "a5"},
          {"A", "a6"},
          {"A", "a7"},
          {"B", "b0"},
          {"B", "b1"},
          {"B", "b2"},
          {"B", "b3"},
          {"B", "b4"},
          {"B", "b5"},
          {"B", "b6"},
          {"B", "b7"},
          {"A", "a8"},
          {"C", "c0"}},
         {"a8=busy", "b7=displaced"},
         {"a0", "b0", "c0", "a1", "b1", "a2", "b2", "a3", "b3", "a4", "b4", "a5", "b5", "a6", "b6",
          "a7"}},
    };
    for (auto& c : cases) {
        ScriptedLink link;
        Answers answers;
        CCommandWorker worker([&](CCommand const& command, char*) { return link(command); });
        ASSERT_EQ(worker.Start(), 0);
        auto hold = answers.For("hold");
        hold->sClient = "Z";
        worker.Handle(Exchange("hold"), hold);
        ASSERT_TRUE(link.WaitSeen(1));
        std::vector<std::shared_ptr<Answers::Caller>> callers;
        for (auto& [client, tag] : c.submitted) {
            callers.push_back(answers.For(tag));
            callers.back()->sClient = client;
            worker.Handle(Exchange(tag), callers.back());
        }
        EXPECT_EQ(answers.Got(), c.atOnce) << c.what;
        link.Open();
        ASSERT_TRUE(answers.WaitCount(c.atOnce.size() + 1 + c.inTurn.size())) << c.what;
        std::vector<std::string> seen = link.Seen();
        seen.erase(seen.begin()); // "hold"
        EXPECT_EQ(seen, c.inTurn) << c.what;
        worker.BeginStop();
        worker.Join();
    }
}

// A waiting command withdrawn by its caller (its connection closed) is never carried out nor
// answered; one under way can't be withdrawn.
TEST_F(CommandWorkerTest, WithdrawnCommandsNeverReachTheLink) {
    auto underWay = Submit("hold");
    ASSERT_TRUE(link_.WaitSeen(1));
    auto gone = Submit("gone");
    Submit("kept");
    EXPECT_FALSE(underWay->Withdraw());
    EXPECT_TRUE(gone->Withdraw());
    link_.Open();
    ASSERT_TRUE(answers_.WaitCount(2));
    EXPECT_EQ(answers_.Got(), (std::vector<std::string>{"hold=reply:hold", "kept=reply:kept"}));
    EXPECT_EQ(link_.Seen(), (std::vector<std::string>{"hold", "kept"}));
}

// Stopping answers the waiting commands at once and refuses new ones; the one under way ends
// as the link lets it. A new start serves again on a fresh thread.
TEST_F(CommandWorkerTest, StopAnswersTheWaitingAndFinishesTheOneUnderWay) {
    Submit("hold");
    ASSERT_TRUE(link_.WaitSeen(1));
    Submit("a");
    Submit("b");
    worker_.BeginStop();
    Submit("late");
    EXPECT_EQ(answers_.Got(),
              (std::vector<std::string>{"a=stopping", "b=stopping", "late=stopping"}));
    link_.Open();
    worker_.Join();
    EXPECT_EQ(answers_.Got().back(), "hold=reply:hold");
    EXPECT_EQ(link_.Seen(), std::vector<std::string>{"hold"});
    EXPECT_TRUE(worker_.Idle());

    ASSERT_EQ(worker_.Start(), 0);
    Submit("again");
    ASSERT_TRUE(answers_.WaitCount(5));
    EXPECT_EQ(answers_.Got().back(), "again=reply:again");
}

// A link call that throws fails its command only; the next is carried out.
TEST_F(CommandWorkerTest, AFailingCommandFailsAlone) {
    link_.Open();
    Submit("throw");
    Submit("next");
    ASSERT_TRUE(answers_.WaitCount(2));
    EXPECT_EQ(answers_.Got(),
              (std::vector<std::string>{"throw=failed:field value too large", "next=reply:next"}));
}

// The sink tells every call what its command is before it answers or queues it.
TEST_F(CommandWorkerTest, EveryCallIsToldItsKind) {
    struct Case {
        std::string body;
        const char* kind;
        size_t payload;
    } cases[] = {{"AB", "session", 0}, {"ACxxpay", "exchange", 3}, {"AC", "exchange", 0},
                 {"AD", "address", 0}, {"", "other", 0},           {"\xff", "other", 0}};
    link_.Open();
    for (auto& c : cases) {
        auto call = answers_.For(c.body);
        worker_.Handle(std::string(c.body), call);
        EXPECT_STREQ(call->pKind, c.kind) << c.body;
        EXPECT_EQ(call->nPayload, c.payload) << c.body;
    }
}

// Commands that need no link call are answered on the caller's thread while the link hangs.
TEST_F(CommandWorkerTest, CommandsWithoutTheLinkAreAnsweredAtOnce) {
    Submit("hold");
    ASSERT_TRUE(link_.WaitSeen(1));
    struct Case {
        std::string body;
        std::string answer;
    } cases[] = {{"AD", "reply:IPv4:::1|"}, {"AC", "reply:"}, {"", "reply:"}, {"\xff", "reply:"}};
    for (auto& c : cases) {
        Answers now;
        worker_.Handle(std::string(c.body), now.For("now"));
        EXPECT_EQ(now.Got(), std::vector<std::string>{"now=" + c.answer}) << c.body;
    }
    EXPECT_EQ(link_.Seen().size(), 1u);
}
