#include "broker_cluster.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <mutex>
#include <netinet/in.h>
#include <stdexcept>
#include <string_view>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "broker.hpp"
#include "test_env.hpp"

namespace sntest {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The scripts under /usr/sbin switch to the package's own user, who cannot read the test's scratch files;
// these are the ones they call.
constexpr char kServer[] = "/usr/lib/rabbitmq/bin/rabbitmq-server";
constexpr char kCtl[] = "/usr/lib/rabbitmq/bin/rabbitmqctl";
constexpr char kEpmd[] = "/usr/bin/epmd";
constexpr char kNsenter[] = "/usr/bin/nsenter";
constexpr char kIp[] = "/usr/sbin/ip";
constexpr char kNft[] = "/usr/sbin/nft";
constexpr int kEpmdPort = 4369;
constexpr int kFirstAmqpPort = 5672;
constexpr int kFirstDistPort = 25672;
// What a node logs once it has copied the cluster's tables from a running peer: it is a member again.
constexpr char kSynced[] = "Successfully synced tables from a peer";
// A node boots in 10 to 15 s on an idle machine; a sanitizer build's tests beside it slow it down.
constexpr auto kBootLimit = 90s;

int g_clusterCount = 0;

void MakeDir(const std::string &path) {
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::runtime_error("cannot create " + path);
    }
}

std::string Tail(const std::string &text, int lines) {
    std::size_t at = text.size();
    for (int n = 0; n <= lines && at > 0; ++n) {
        const auto nl = text.rfind('\n', at - 1);
        if (nl == std::string::npos) {
            return text;
        }
        at = nl;
    }
    return text.substr(at == 0 ? 0 : at + 1);
}

// fork and execve with the output appended to outPath and standard input from /dev/null. Everything the
// child needs is prepared before the fork: the test process has threads, so the child may only make
// async-signal-safe calls.
pid_t Spawn(const std::vector<std::string> &argv, std::vector<char *> env, const std::string &outPath,
            bool dieWithTest) {
    std::vector<std::string> args = argv;
    std::vector<char *> argp;
    for (auto &a : args) {
        argp.push_back(a.data());
    }
    argp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        // A test that ctest ends at its timeout must not leave a node behind in a namespace nobody sees.
        if (dieWithTest) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
        }
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(outPath.c_str(), O_CREAT | O_WRONLY | O_APPEND, 0600);
        if (in < 0 || out < 0) {
            _exit(126);
        }
        dup2(in, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(argp[0], argp.data(), env.data());
        _exit(127);
    }
    return pid;
}

// Reaps our child; false when it still runs at the limit.
bool Reaped(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
}

void KillAndReap(pid_t pid) {
    if (pid > 0 && !Reaped(pid, 0ms)) {
        kill(pid, SIGKILL);
        Reaped(pid, 10s);
    }
}

std::size_t FileSize(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

// A TCP connect to host:port succeeds (an IPv4 address).
bool PortOpenAt(const std::string &host, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    // A node whose link is cut would leave a plain connect hanging for minutes.
    timeval limit{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

void LibInit() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

} // namespace

bool MqttLoginAccepted(const std::string &host, int port, const std::string &user,
                       const std::string &password) {
    LibInit();
    static std::atomic<int> serial{0};
    const std::string id = "sncheck-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    struct Outcome {
        bool answered = false;
        int rc = -1;
    } outcome;
    mosquitto *mosq = mosquitto_new(id.c_str(), true, &outcome);
    if (mosq == nullptr) {
        return false;
    }
    mosquitto_username_pw_set(mosq, user.c_str(), password.c_str());
    mosquitto_connect_callback_set(mosq, [](mosquitto *, void *data, int rc) {
        auto *o = static_cast<Outcome *>(data);
        o->answered = true;
        o->rc = rc;
    });
    if (mosquitto_connect(mosq, host.c_str(), port, 10) == MOSQ_ERR_SUCCESS) {
        const auto deadline = Clock::now() + 5s;
        while (!outcome.answered && Clock::now() < deadline) {
            if (mosquitto_loop(mosq, 100, 1) != MOSQ_ERR_SUCCESS) {
                break;
            }
        }
        mosquitto_disconnect(mosq);
    }
    mosquitto_destroy(mosq);
    return outcome.answered && outcome.rc == 0;
}

BrokerCluster::BrokerCluster(BrokerClusterOptions options) : options_(std::move(options)) {
    if (options_.nodes < 1) {
        throw std::invalid_argument("a cluster needs a node");
    }
    dir_ = ScratchDir() + "/cluster-" + std::to_string(getpid()) + "-" + std::to_string(++g_clusterCount);
    home_ = dir_ + "/home";
    MakeDir(dir_);
    MakeDir(home_);
    // The nodes and the command-line tool authenticate to each other with the cookie in $HOME; the VM
    // refuses a cookie file that others may read.
    const std::string cookie = home_ + "/.erlang.cookie";
    WriteFile(cookie, "SNCLUSTERTESTCOOKIE" + std::to_string(getpid()));
    chmod(cookie.c_str(), 0400);
    nodes_.resize(static_cast<std::size_t>(options_.nodes));
    for (int i = 1; i <= options_.nodes; ++i) {
        At(i).dir = dir_ + "/node" + std::to_string(i);
        MakeDir(At(i).dir);
        WriteNodeFiles(i);
    }
    if (options_.ownNamespaces) {
        // Interface names have at most 15 characters: the process ID and the fixture's number keep them
        // apart from another test's.
        tag_ = std::to_string(getpid() % 100000) + "_" + std::to_string(g_clusterCount);
        bridge_ = "snb" + tag_;
        nodeEpmd_.assign(nodes_.size(), -1);
        CreateNetwork();
    }
}

BrokerCluster::~BrokerCluster() {
    if (::testing::Test::HasFailure() || ::testing::UnitTest::GetInstance()->failed_test_count() > 0) {
        std::fprintf(stderr, "%s", LogTails().c_str());
    }
    try {
        Stop();
        RemoveNetwork();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "stopping the broker cluster: %s\n", e.what());
    }
}

std::string BrokerCluster::NodeAddress(int node) const {
    return options_.subnet + "." + std::to_string(10 + node);
}

std::string BrokerCluster::MqttHost(int node) const {
    return options_.ownNamespaces ? NodeAddress(node) : "127.0.0.1";
}

std::string BrokerCluster::Namespace(int node) const {
    return options_.ownNamespaces ? "snc" + tag_ + "n" + std::to_string(node) : "";
}

std::vector<std::string> BrokerCluster::InNode(int node, std::vector<std::string> argv) const {
    if (!options_.ownNamespaces || node < 1) {
        return argv;
    }
    // nsenter execs the command: the PID we get is the command's own.
    std::vector<std::string> wrapped = {kNsenter, "--net=/run/netns/" + Namespace(node), "--"};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
}

void BrokerCluster::Run(const std::vector<std::string> &argv) const {
    static std::atomic<int> serial{0};
    const std::string out = dir_ + "/net-" + std::to_string(++serial) + ".out";
    std::vector<std::string> storage;
    const pid_t pid = Spawn(argv, Environment(storage, 0), out, true);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string line;
        for (const auto &a : argv) {
            line += a + " ";
        }
        throw std::runtime_error("failed: " + line + "\n" + ReadFile(out));
    }
}

void BrokerCluster::CreateNetwork() {
    const std::string prefix = options_.subnet + ".";
    Run({kIp, "link", "add", bridge_, "type", "bridge"});
    network_ = true;
    Run({kIp, "addr", "add", prefix + "1/24", "dev", bridge_});
    Run({kIp, "link", "set", bridge_, "up"});
    for (int i = 1; i <= Nodes(); ++i) {
        const std::string ns = Namespace(i), veth = "v" + tag_ + "n" + std::to_string(i);
        Run({kIp, "netns", "add", ns});
        Run({kIp, "link", "add", veth, "type", "veth", "peer", "name", "eth0", "netns", ns});
        Run({kIp, "link", "set", veth, "master", bridge_, "up"});
        Run({kIp, "-n", ns, "addr", "add", NodeAddress(i) + "/24", "dev", "eth0"});
        Run({kIp, "-n", ns, "link", "set", "eth0", "up"});
        Run({kIp, "-n", ns, "link", "set", "lo", "up"});
        // The chains for the cuts, empty until a test cuts.
        Run(InNode(i, {kNft, "add", "table", "inet", "sncut"}));
        Run(InNode(i,
                   {kNft, "add", "chain", "inet", "sncut", "in", "{ type filter hook input priority 0; }"}));
        Run(InNode(
            i, {kNft, "add", "chain", "inet", "sncut", "out", "{ type filter hook output priority 0; }"}));
    }
}

void BrokerCluster::RemoveNetwork() {
    if (!network_) {
        return;
    }
    network_ = false;
    for (int i = 1; i <= Nodes(); ++i) {
        // The veth pair goes with the namespace.
        std::vector<std::string> storage;
        const pid_t pid =
            Spawn({kIp, "netns", "del", Namespace(i)}, Environment(storage, 0), dir_ + "/net-del.out", true);
        Reaped(pid, 10s);
    }
    std::vector<std::string> storage;
    Reaped(Spawn({kIp, "link", "del", bridge_}, Environment(storage, 0), dir_ + "/net-del.out", true), 10s);
}

std::string BrokerCluster::AddClientAddress(int lastOctet) {
    if (!options_.ownNamespaces) {
        throw std::logic_error("client addresses need ownNamespaces");
    }
    const std::string address = options_.subnet + "." + std::to_string(lastOctet);
    Run({kIp, "addr", "add", address + "/24", "dev", bridge_});
    return address;
}

void BrokerCluster::Cut(int node, const std::string &address) {
    if (!options_.ownNamespaces) {
        throw std::logic_error("cuts need ownNamespaces");
    }
    Run(InNode(node, {kNft, "add", "rule", "inet", "sncut", "in", "ip", "saddr", address, "drop"}));
    Run(InNode(node, {kNft, "add", "rule", "inet", "sncut", "out", "ip", "daddr", address, "drop"}));
}

void BrokerCluster::Heal(int node) {
    if (!options_.ownNamespaces) {
        throw std::logic_error("cuts need ownNamespaces");
    }
    Run(InNode(node, {kNft, "flush", "table", "inet", "sncut"}));
}

void BrokerCluster::Pause(int node) {
    const pid_t vm = VmPid(node);
    if (!Running(node) || vm <= 0) {
        throw std::runtime_error(NodeName(node) + " does not run");
    }
    kill(vm, SIGSTOP);
}

void BrokerCluster::Resume(int node) {
    const pid_t vm = VmPid(node);
    if (vm > 0) {
        kill(vm, SIGCONT);
    }
}

BrokerCluster::Node &BrokerCluster::At(int node) {
    if (node < 1 || node > Nodes()) {
        throw std::out_of_range("no node " + std::to_string(node));
    }
    return nodes_[static_cast<std::size_t>(node - 1)];
}

const BrokerCluster::Node &BrokerCluster::At(int node) const {
    return const_cast<BrokerCluster *>(this)->At(node);
}

std::string BrokerCluster::NodeName(int node) const {
    // Nodes in namespaces of their own find each other by address (long names).
    return "rabbit" + std::to_string(node) + "@" + (options_.ownNamespaces ? NodeAddress(node) : "localhost");
}

int BrokerCluster::NodeOfPort(int port) const {
    const int node = port - options_.firstMqttPort + 1;
    return node >= 1 && node <= Nodes() ? node : 0;
}

bool BrokerCluster::Running(int node) const {
    return At(node).wrapper > 0;
}

void BrokerCluster::WriteNodeFiles(int node) const {
    const std::string &d = At(node).dir;
    const auto port = [node](int first) { return std::to_string(first + node - 1); };
    WriteFile(d + "/env.conf", "NODENAME=" + NodeName(node) + "\nNODE_PORT=" + port(kFirstAmqpPort) +
                                   "\nDIST_PORT=" + port(kFirstDistPort) + "\nCONFIG_FILE=" + d +
                                   "/rabbitmq.conf\nMNESIA_BASE=" + d + "/mnesia\nLOG_BASE=" + d +
                                   "/log\nENABLED_PLUGINS_FILE=" + d + "/enabled_plugins\nPID_FILE=" + d +
                                   "/pid\n" + (options_.ownNamespaces ? "USE_LONGNAME=true\n" : ""));
    WriteFile(d + "/enabled_plugins", "[rabbitmq_mqtt].\n");
    std::string conf = "listeners.tcp.1 = " + MqttHost(node) + ":" + port(kFirstAmqpPort) + "\n" +
                       "mqtt.listeners.tcp.1 = " + MqttHost(node) + ":" + std::to_string(MqttPort(node)) +
                       "\n" +
                       "mqtt.allow_anonymous = true\n"
                       // The default (50 % of RAM free on disk) blocks publishers on a full build machine.
                       "disk_free_limit.absolute = 50MB\n";
    if (node > 1) {
        // A node that boots with an empty database joins node 1's cluster; later boots find their
        // cluster in the database.
        conf += "cluster_formation.peer_discovery_backend = classic_config\n"
                "cluster_formation.classic_config.nodes.1 = " +
                NodeName(1) + "\n";
    }
    for (const auto &line : options_.lines) {
        conf += line + "\n";
    }
    WriteFile(d + "/rabbitmq.conf", conf);
}

std::vector<char *> BrokerCluster::Environment(std::vector<std::string> &storage, int node) const {
    storage.clear();
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        // Our own HOME (the cookie) and configuration; a test shard's variables are not the node's.
        if (!entry.starts_with("HOME=") && !entry.starts_with("RABBITMQ_") && !entry.starts_with("GTEST_")) {
            storage.emplace_back(entry);
        }
    }
    storage.push_back("HOME=" + home_);
    if (options_.ownNamespaces) {
        // rabbitmqctl must name the nodes as they name themselves.
        storage.emplace_back("RABBITMQ_USE_LONGNAME=true");
    }
    if (node > 0) {
        storage.push_back("RABBITMQ_CONF_ENV_FILE=" + At(node).dir + "/env.conf");
    }
    std::vector<char *> env;
    for (auto &s : storage) {
        env.push_back(s.data());
    }
    env.push_back(nullptr);
    return env;
}

void BrokerCluster::StartEpmd(int node) {
    pid_t &epmd = node > 0 ? nodeEpmd_[static_cast<std::size_t>(node - 1)] : epmd_;
    if (epmd > 0) {
        return;
    }
    std::string addresses = "127.0.0.1";
    if (node > 0) {
        // Its peers ask it for the node's port from their own namespaces.
        addresses += "," + NodeAddress(node);
    }
    const std::string log = dir_ + "/epmd" + (node > 0 ? std::to_string(node) : "") + ".log";
    std::vector<std::string> storage;
    epmd = Spawn(InNode(node, {kEpmd, "-address", addresses}), Environment(storage, 0), log, true);
    const auto deadline = Clock::now() + 10s;
    while (!(node > 0 ? PortOpenAt(NodeAddress(node), kEpmdPort) : PortOpen(kEpmdPort))) {
        if (Clock::now() > deadline || Reaped(epmd, 0ms)) {
            epmd = -1;
            throw std::runtime_error("epmd did not start:\n" + ReadFile(log));
        }
        std::this_thread::sleep_for(20ms);
    }
}

void BrokerCluster::Start() {
    if (options_.ownNamespaces) {
        for (int i = 1; i <= Nodes(); ++i) {
            StartEpmd(i);
        }
    } else if (epmd_ < 0) {
        // Started first and on loopback only: otherwise the first node would start one that outlives it.
        std::vector<std::string> storage;
        epmd_ = Spawn({kEpmd, "-address", "127.0.0.1"}, Environment(storage, 0), dir_ + "/epmd.log", true);
        const auto deadline = Clock::now() + 10s;
        while (!PortOpen(kEpmdPort)) {
            if (Clock::now() > deadline || Reaped(epmd_, 0ms)) {
                epmd_ = -1;
                throw std::runtime_error("epmd did not start:\n" + ReadFile(dir_ + "/epmd.log"));
            }
            std::this_thread::sleep_for(20ms);
        }
    }
    for (int i = 1; i <= Nodes(); ++i) {
        if (!Running(i)) {
            StartNode(i);
        }
    }
}

void BrokerCluster::StartNode(int node) {
    Node &n = At(node);
    const std::string log = n.dir + "/log/" + NodeName(node) + ".log";
    const std::size_t logBefore = FileSize(log);
    // A first start of node 1 founds the cluster; every other start joins running peers.
    const bool joins = node > 1 || logBefore > 0;
    unlink((n.dir + "/pid").c_str());
    std::vector<std::string> storage;
    n.wrapper = Spawn(InNode(node, {kServer}), Environment(storage, node), n.dir + "/console.log", true);
    const auto deadline = Clock::now() + kBootLimit;
    while (!PortOpenAt(MqttHost(node), MqttPort(node))) {
        if (Reaped(n.wrapper, 0ms)) {
            n.wrapper = -1;
            throw std::runtime_error(NodeName(node) + " ended while booting\n" + LogTails());
        }
        if (Clock::now() > deadline) {
            const std::string tails = LogTails();
            Kill(node);
            throw std::runtime_error(NodeName(node) + " did not open its MQTT port\n" + tails);
        }
        std::this_thread::sleep_for(50ms);
    }
    // The listeners start only after the database boot step, so by now a joining node has its tables; its
    // log says so a moment later (the VM writes its log files in the background).
    const auto logged = Clock::now() + 15s;
    while (joins && ReadFile(log).find(kSynced, logBefore) == std::string::npos) {
        if (Clock::now() > logged) {
            throw std::runtime_error(NodeName(node) + " accepts MQTT but never logged a sync with a peer\n" +
                                     LogTails());
        }
        std::this_thread::sleep_for(50ms);
    }
}

pid_t BrokerCluster::VmPid(int node) const {
    const std::string text = ReadFile(At(node).dir + "/pid");
    const long pid = std::strtol(text.c_str(), nullptr, 10);
    return pid > 1 ? static_cast<pid_t>(pid) : -1;
}

void BrokerCluster::Kill(int node) {
    Node &n = At(node);
    if (n.wrapper < 0) {
        return;
    }
    // The script waits for the VM and ends with it; the VM's own helpers (erl_child_setup) end when their
    // pipe to it closes.
    pid_t vm = VmPid(node);
    if (vm <= 0) {
        // Killed before it wrote its PID file: the VM is the script's only child.
        const std::string pid = std::to_string(n.wrapper);
        vm = static_cast<pid_t>(
            std::strtol(ReadFile("/proc/" + pid + "/task/" + pid + "/children").c_str(), nullptr, 10));
    }
    if (vm > 0) {
        kill(vm, SIGKILL);
    }
    if (!Reaped(n.wrapper, 10s)) {
        KillAndReap(n.wrapper);
    }
    n.wrapper = -1;
}

void BrokerCluster::Restart(int node) {
    Kill(node);
    StartNode(node);
}

void BrokerCluster::Stop() {
    std::vector<pid_t> stoppers;
    std::vector<std::string> storage;
    for (int i = 1; i <= Nodes(); ++i) {
        if (Running(i)) {
            // Each rabbitmqctl boots a VM of its own for a few seconds: all of them at once.
            // A frozen node would not answer.
            if (options_.ownNamespaces) {
                Resume(i);
            }
            stoppers.push_back(Spawn(InNode(i, {kCtl, "-n", NodeName(i), "stop"}), Environment(storage, 0),
                                     At(i).dir + "/ctl.log", true));
        }
    }
    for (const pid_t p : stoppers) {
        if (!Reaped(p, 60s)) {
            KillAndReap(p);
        }
    }
    for (int i = 1; i <= Nodes(); ++i) {
        Node &n = At(i);
        if (n.wrapper > 0 && !Reaped(n.wrapper, 15s)) {
            Kill(i);
        }
        n.wrapper = -1;
    }
    KillAndReap(epmd_);
    epmd_ = -1;
    for (pid_t &epmd : nodeEpmd_) {
        KillAndReap(epmd);
        epmd = -1;
    }
}

int BrokerCluster::Ctl(int node, const std::vector<std::string> &args, std::string *output) const {
    static std::atomic<int> serial{0};
    const std::string out = dir_ + "/ctl-" + std::to_string(++serial) + ".out";
    std::vector<std::string> argv = {kCtl, "-n", NodeName(node)};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> storage;
    const pid_t pid = Spawn(InNode(node, argv), Environment(storage, 0), out, true);
    int status = 0;
    const auto deadline = Clock::now() + 60s;
    pid_t r = 0;
    while ((r = waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    if (r != pid) {
        KillAndReap(pid);
        status = SIGKILL;
    }
    if (output != nullptr) {
        *output = ReadFile(out);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 9);
}

void BrokerCluster::AddVhost(const std::string &vhost, const std::string &user, const std::string &password) {
    // One import instead of three commands (vhost, user, permissions): every rabbitmqctl call boots a VM of
    // its own, about two seconds each.
    const std::string defs = dir_ + "/vhost-" + vhost + ".json";
    WriteFile(defs, "{\"vhosts\":[{\"name\":\"" + vhost + "\"}],\"users\":[{\"name\":\"" + user +
                        "\",\"password\":\"" + password + "\",\"tags\":\"\"}],\"permissions\":[{\"user\":\"" +
                        user + "\",\"vhost\":\"" + vhost +
                        "\",\"configure\":\".*\",\"write\":\".*\",\"read\":\".*\"}]}\n");
    int node = 1;
    while (node < Nodes() && !Running(node)) {
        ++node;
    }
    std::string out;
    if (Ctl(node, {"import_definitions", defs}, &out) != 0) {
        throw std::runtime_error("import of vhost " + vhost + " failed:\n" + out);
    }
    // The import goes on after the command returned.
    const std::string login = vhost + ":" + user;
    for (int i = 1; i <= Nodes(); ++i) {
        const auto deadline = Clock::now() + 30s;
        while (Running(i) && !MqttLoginAccepted(MqttHost(i), MqttPort(i), login, password)) {
            if (Clock::now() > deadline) {
                throw std::runtime_error(NodeName(i) + " does not accept the MQTT login " + login + "\n" +
                                         LogTails());
            }
            std::this_thread::sleep_for(200ms);
        }
    }
}

std::string BrokerCluster::LogTails(int lines) const {
    std::string text;
    for (int i = 1; i <= Nodes(); ++i) {
        const std::string &d = At(i).dir;
        for (const std::string &path : {d + "/log/" + NodeName(i) + ".log", d + "/console.log"}) {
            text += "---- " + path + " (last " + std::to_string(lines) + " lines) ----\n" +
                    Tail(ReadFile(path), lines);
        }
    }
    return text;
}

} // namespace sntest
