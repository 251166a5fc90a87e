// A real cluster of message-broker nodes with the MQTT plugin (the Debian
// rabbitmq-server package), started and stopped by the test inside its own
// network namespace. Node i (1-based) takes MQTT port firstMqttPort + i - 1 on
// 127.0.0.1; all of its files (configuration, database, logs) live in a
// scratch directory of the test.
//
// With ownNamespaces, each node runs in a network namespace of its own (made
// by the fixture inside the test's namespace), linked to a bridge in the
// test's namespace: node i has the address <subnet>.(10 + i), the bridge
// <subnet>.1, and the test's clients live on the bridge's side. The network
// between the nodes, and between a node and a client address, can then be cut
// (nft rules inside the node's namespace) and healed, and a node frozen
// (SIGSTOP) and thawed, without the test's loopback being involved.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace sntest {

struct BrokerClusterOptions {
    int nodes = 3;
    int firstMqttPort = 1883;
    // Further lines of every node's rabbitmq.conf.
    std::vector<std::string> lines;
    // Each node in a network namespace of its own on a bridge (see above); needs nft for the cuts.
    bool ownNamespaces = false;
    // The first three octets of the bridge's IPv4 /24 (with ownNamespaces).
    std::string subnet = "10.77.0";
};

class BrokerCluster {
public:
    explicit BrokerCluster(BrokerClusterOptions options = {});
    // Stops every node and epmd (Stop); prints the tail of each node's log when a test failed.
    ~BrokerCluster();
    BrokerCluster(const BrokerCluster &) = delete;
    BrokerCluster &operator=(const BrokerCluster &) = delete;

    // Starts epmd, then the nodes one after the other (started together they wait for each other and take
    // longer), each until its MQTT port accepts; nodes 2..N join node 1's cluster as they boot. Throws with
    // the tail of the node's log when a node does not come up within a minute.
    void Start();
    // "rabbitmqctl stop" on every running node, side by side; whatever is left after that gets SIGKILL,
    // epmd too. No-op when nothing runs.
    void Stop();
    // SIGKILL of node i's Erlang VM: the node dies without a goodbye, its MQTT connections are cut by the
    // kernel, its peers notice it only through the distribution link. Reaps it.
    void Kill(int node);
    // Starts a killed node again and returns once it has synced with its peers and its MQTT port accepts.
    void Restart(int node);
    bool Running(int node) const;

    int Nodes() const { return static_cast<int>(nodes_.size()); }
    int MqttPort(int node) const { return options_.firstMqttPort + node - 1; }
    // Where node i's MQTT port listens: 127.0.0.1, or the node's own address with ownNamespaces.
    std::string MqttHost(int node) const;

    // With ownNamespaces only (they throw otherwise):
    // Another address of the test's side of the bridge, e.g. for one client whose link a test cuts alone
    // (the client binds to it). Returns it.
    std::string AddClientAddress(int lastOctet);
    // Drops every packet between node i and the address (another node's, or a client's) inside node i's
    // namespace, both ways; established connections stall as on a cut cable.
    void Cut(int node, const std::string &address);
    // Removes every cut of node i.
    void Heal(int node);
    // SIGSTOP / SIGCONT of node i's Erlang VM: a frozen machine, its sockets open and silent.
    void Pause(int node);
    void Resume(int node);
    // The name of node i's network namespace ("" without ownNamespaces).
    std::string Namespace(int node) const;
    // The node whose MQTT port this is (0 when none).
    int NodeOfPort(int port) const;
    std::string NodeName(int node) const;

    // A virtual host for MQTT clients that log in as "<vhost>:<user>" with the password (the plugin takes
    // the vhost from the user name), the user with configure, write and read permission on it. One
    // user may get several vhosts. Returns once that login is accepted on every running node.
    void AddVhost(const std::string &vhost, const std::string &user, const std::string &password);

    // rabbitmqctl against node i with these arguments; its exit status, and its output in *output.
    int Ctl(int node, const std::vector<std::string> &args, std::string *output = nullptr) const;

    // The last lines of each node's log (and of its console output), for a failure message.
    std::string LogTails(int lines = 30) const;
    const std::string &Dir() const { return dir_; }

private:
    struct Node {
        std::string dir;
        pid_t wrapper = -1; // the rabbitmq-server script, our child; the VM runs under it
    };
    void WriteNodeFiles(int node) const;
    void StartNode(int node);
    pid_t VmPid(int node) const;
    Node &At(int node);
    const Node &At(int node) const;
    std::vector<char *> Environment(std::vector<std::string> &storage, int node) const;
    // argv run inside node i's namespace (unchanged without ownNamespaces or for node 0).
    std::vector<std::string> InNode(int node, std::vector<std::string> argv) const;
    std::string NodeAddress(int node) const;
    void CreateNetwork();
    void RemoveNetwork();
    void StartEpmd(int node);
    // Runs a command to its end (ip, nft); throws with its output when it fails.
    void Run(const std::vector<std::string> &argv) const;

    BrokerClusterOptions options_;
    std::string dir_, home_;
    pid_t epmd_ = -1;
    std::vector<Node> nodes_;
    // With ownNamespaces: one epmd per node namespace, the bridge's name, and whether the network exists.
    std::vector<pid_t> nodeEpmd_;
    std::string bridge_, tag_;
    bool network_ = false;
};

// True when an MQTT client that logs in with these credentials is accepted on host:port.
bool MqttLoginAccepted(const std::string &host, int port, const std::string &user,
                       const std::string &password);
inline bool MqttLoginAccepted(int port, const std::string &user, const std::string &password) {
    return MqttLoginAccepted("127.0.0.1", port, user, password);
}

} // namespace sntest
