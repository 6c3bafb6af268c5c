// The committed profile data files (LF line ends), read independently of
// the driver's parser: groups in order, entries in order.
#pragma once
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace velktest {

struct Group {
  std::string name;
  std::vector<std::pair<std::string, std::string>> entries;
  const std::string* find(const std::string& key) const {
    for (auto& e : entries)
      if (e.first == key) return &e.second;
    return nullptr;
  }
};

inline std::string profilePath(const std::string& file) {
  return std::string(ZK_SOURCE_DIR) + "/velkdriver/FitAPI/profiles/" + file;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<Group> readProfile(const std::string& file) {
  std::vector<Group> groups;
  std::istringstream in(readFile(profilePath(file)));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line[0] == '[') {
      groups.push_back({line.substr(1, line.find(']') - 1), {}});
    } else if (!groups.empty()) {
      size_t eq = line.find('=');
      groups.back().entries.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
  }
  return groups;
}

inline const Group* findGroup(const std::vector<Group>& groups, const std::string& name) {
  for (auto& g : groups)
    if (g.name == name) return &g;
  return nullptr;
}

// The first number of a value, as a profile states it (decimal, or 0x hex).
inline int64_t firstNumber(const std::string& v) {
  if (v.size() > 1 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) return std::stoll(v.substr(2), nullptr, 16);
  return std::stoll(v);
}

inline bool isNumber(const std::string& v) {
  return !v.empty() && (std::isdigit(static_cast<unsigned char>(v[0])) || (v[0] == '-' && v.size() > 1));
}

// An entry of a group; fails the test when it is missing.
inline int64_t stated(const std::vector<Group>& groups, const std::string& group, const std::string& key) {
  const Group* g = findGroup(groups, group);
  if (!g) throw std::runtime_error("no group " + group);
  const std::string* v = g->find(key);
  if (!v) throw std::runtime_error("no key " + group + "/" + key);
  return firstNumber(*v);
}

}  // namespace velktest
