// The service: its io thread, its listeners and the connections they accept, the door every
// request passes, and the cameras it runs, with the children they start. Stopping closes them all,
// so that the program ends by returning, and several services can run in one process.
#pragma once
#include "camera/camera_registry.hpp"
#include "http/service_port.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class AccessControl;
class ChildReaper;

struct ServiceConfig {
  unsigned short port = servicePort;  // 0: any free port (ports() says which)
  // Loopback only (127.0.0.1 and ::1) unless every local address is opened.
  bool listenAll = false;
  bool listen = true;  // false: no listener at all, the cameras alone
  CameraLimits limits;
};

class Service {
 public:
  explicit Service(ServiceConfig config, CredentialHold& hold = credentialHold());
  // Stops it, if stop() has not.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Opens the listeners, logs the start line naming the addresses opened, and serves them on the
  // service's thread; returns at once.
  void start();

  // Video sockets are told the service ends, the loop stops within `handlerLimit` of the handler
  // under way, the listeners close, the cameras' stop signals are raised, then every child is
  // killed and reaped and the camera pollers end, within `childrenLimit`. False when something
  // could not be waited for in time (the loop, a poller in a fetch): the context must then not be
  // destroyed, and the process should end without destructors.
  bool stop(std::chrono::milliseconds handlerLimit = std::chrono::milliseconds(200),
            std::chrono::milliseconds childrenLimit = std::chrono::milliseconds(1000));

  // The ports the listeners were bound to, once started.
  std::vector<unsigned short> ports() const;
  CameraRegistry& cameras() { return cameras_; }
  boost::asio::io_context& io() { return io_; }

  // What its connections share; it lives on the io thread.
  struct Shared;

 private:
  const ServiceConfig config_;
  std::shared_ptr<AccessControl> access_;
  CameraRegistry cameras_;
  // After the cameras: the context goes first, and with it whatever still holds one.
  boost::asio::io_context io_{1};
  ChildReaper& reaper_;
  std::vector<boost::asio::ip::tcp::acceptor> listeners_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable endedCondition_;
  bool ended_ = false;
  bool stopped_ = false;
};
