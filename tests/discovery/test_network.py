"""Test networks for discovery, inside the network namespace the test runs in (in_netns.sh): a
bridge per subnet with this namespace on it, and hosts in child namespaces of their own (made with
unshare --net) plugged into the bridges with veth pairs. TEST-NET addresses only; nothing here
touches the machine's own interfaces."""
import os
import signal
import subprocess
import time

SUBNETS = {"br-a": "192.0.2", "br-b": "198.51.100"}
# The namespace the tests and the service run in is .1 on every subnet.
SERVICE_HOST = 1


def ip(*args, netns_pid=None):
    command = ["ip", *args]
    if netns_pid:
        command = ["nsenter", f"--net=/proc/{netns_pid}/ns/net", *command]
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=10)


def require_own_namespace():
    """Refuses to build anything unless this namespace holds nothing but loopback (in_netns.sh)."""
    links = subprocess.run(["ip", "-o", "link", "show"], check=True, capture_output=True, text=True,
                           timeout=10).stdout
    names = [line.split(":")[1].strip().split("@")[0] for line in links.splitlines()]
    foreign = [n for n in names if n != "lo" and not n.startswith(("br-", "veth-"))]
    if foreign:
        raise RuntimeError(f"not in a test network namespace (interfaces {foreign}): run through in_netns.sh")


class Host:
    """A child network namespace, held open by a sleeping process, with one address per subnet."""

    def __init__(self, name, addresses):
        self.name = name
        self.addresses = addresses
        # Bounded: the holder ends by itself should the test never get to stop it.
        self.holder = subprocess.Popen(["unshare", "--net", "--", "sleep", "900"])
        self.pid = self.holder.pid
        for _ in range(100):
            if os.readlink(f"/proc/{self.pid}/ns/net") != os.readlink("/proc/self/ns/net"):
                break
            time.sleep(0.02)
        ip("link", "set", "lo", "up", netns_pid=self.pid)
        self.processes = []
        self.interfaces = []  # inside names, one per address given

    def add_address(self, address, interface_index=0):
        """One more address (CIDR) on one of the host's interfaces."""
        ip("addr", "add", address, "dev", self.interfaces[interface_index], netns_pid=self.pid)

    def command(self, *argv):
        return ["nsenter", f"--net=/proc/{self.pid}/ns/net", *argv]

    def start(self, *argv, ready=True, **popen):
        """Starts `argv` in this host's namespace; with `ready`, waits for its "ready" line."""
        process = subprocess.Popen(self.command(*argv), stdout=subprocess.PIPE if ready else subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, text=True, **popen)
        self.processes.append(process)
        if ready and process.stdout.readline().strip() != "ready":
            raise RuntimeError(f"{argv[1] if len(argv) > 1 else argv[0]} did not start on {self.name}")
        return process

    def stop(self):
        for process in self.processes:
            if process.poll() is None:
                os.kill(process.pid, signal.SIGCONT)
                process.kill()
            process.wait()
        self.holder.kill()
        self.holder.wait()


class TestNetwork:
    """The bridges, this namespace's leg on each, and the hosts plugged in."""

    def __init__(self):
        require_own_namespace()
        self.hosts = []
        self.links = 0
        for bridge, prefix in SUBNETS.items():
            ip("link", "add", bridge, "type", "bridge")
            # Multicast goes to every port, with or without an IGMP querier on the segment.
            ip("link", "set", bridge, "type", "bridge", "mcast_snooping", "0")
            ip("addr", "add", f"{prefix}.{SERVICE_HOST}/24", "dev", bridge)
            ip("link", "set", bridge, "up")

    def add_host(self, name, *addresses):
        """A host with the given addresses ("192.0.2.10"), each on its subnet's bridge."""
        host = Host(name, list(addresses))
        self.hosts.append(host)
        for address in addresses:
            bridge = next(b for b, prefix in SUBNETS.items() if address.startswith(prefix + "."))
            self.links += 1
            outside, inside = f"veth-{self.links}", f"veth-{self.links}p"
            ip("link", "add", outside, "type", "veth", "peer", "name", inside)
            ip("link", "set", inside, "netns", str(host.pid))
            ip("link", "set", outside, "master", bridge, "up")
            ip("addr", "add", f"{address}/24", "dev", inside, netns_pid=host.pid)
            ip("link", "set", inside, "up", netns_pid=host.pid)
            host.interfaces.append(inside)
        return host

    def close(self):
        for host in self.hosts:
            host.stop()
        for i in range(1, self.links + 1):
            subprocess.run(["ip", "link", "del", f"veth-{i}"], stderr=subprocess.DEVNULL, timeout=10)
        for bridge in SUBNETS:
            subprocess.run(["ip", "link", "del", bridge], stderr=subprocess.DEVNULL, timeout=10)
