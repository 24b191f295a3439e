// Words shown for truth values, and the status words of the agent's records.
#pragma once

namespace tavrolin::labels {

// A two-entry table from a truth value to a word: EnabledLabels[true] == "Enabled".
struct LabelTable {
  const char* on;
  const char* off;
  constexpr const char* operator[](bool value) const { return value ? on : off; }
  constexpr const char* at(bool value) const { return value ? on : off; }
};

inline constexpr LabelTable EnabledLabels{"Enabled", "Disabled"};
inline constexpr LabelTable ConnectedLabels{"Connected", "Offline"};
inline constexpr LabelTable RunningLabels{"Running", "Stopped"};
inline constexpr LabelTable OnlineLabels{"Online", "Offline"};

// Status words of AppState and the sync.
inline constexpr char StatusUnknown[] = "Unknown";
inline constexpr char StatusRunning[] = "Running";
inline constexpr char StatusStopped[] = "Stopped";
inline constexpr char StatusStarting[] = "Starting";
inline constexpr char StatusStopping[] = "Stopping";
inline constexpr char StatusOnline[] = "Online";
inline constexpr char StatusOffline[] = "Offline";
inline constexpr char StatusScanning[] = "Scanning";
inline constexpr char StatusWaiting[] = "Waiting";

}  // namespace tavrolin::labels
