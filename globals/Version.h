// The version that every daemon reports at start-up (syslog and trace log).
#pragma once

constexpr char VELK_VERSION_TEXT[] = "1.2.42.11";
