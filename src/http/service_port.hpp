#pragma once

// The service's one port: the page, its copies elsewhere and the tray all name it.
constexpr unsigned short servicePort = 7788;
