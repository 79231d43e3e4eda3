// Plant structures as node objects: the interface the plant programs' node classes implement,
// a plain node class, and the operations that make objects from node maps.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "koralib/core/value.h"

namespace koralib::structure {

// A node object. Its class is constructed with the node key (see ClsFactory) and loaded once
// with from_dict; after that d() is its node map, holding at least the `sink`, `scale` and
// `_sources` it was given, unchanged. clone() is a deep copy that shares nothing mutable.
class Node {
 public:
  virtual ~Node() = default;
  virtual void from_dict(const Map& d) = 0;
  virtual Map& d() = 0;
  virtual const Map& d() const = 0;
  virtual std::unique_ptr<Node> clone() const = 0;
};

using NodePtr = std::unique_ptr<Node>;

// The node class that needs nothing but the map: what koratool and simple callers use.
class PlainNode : public Node {
 public:
  explicit PlainNode(std::string key) : key_(std::move(key)) {}
  const std::string& key() const { return key_; }
  void from_dict(const Map& d) override { d_ = d; }
  Map& d() override { return d_; }
  const Map& d() const override { return d_; }
  NodePtr clone() const override { return std::make_unique<PlainNode>(*this); }

 private:
  std::string key_;
  Map d_;
};

// Node type -> constructor taking the node key.
using ClsFactory =
    std::map<std::string, std::function<NodePtr(const std::string& key)>, std::less<>>;

// A factory that makes a PlainNode for each of the given types.
ClsFactory plain_factory(const std::vector<std::string>& types);
// The node types that the derivation from base.ini can produce.
const std::vector<std::string>& derived_node_types();

// Node key -> node object, in structure order.
class Objects {
 public:
  Objects() = default;
  Objects(Objects&&) = default;
  Objects& operator=(Objects&&) = default;

  // Appends; a key that is already there is a failure (KeyError).
  void push_back(std::string key, NodePtr node);
  Node* find(std::string_view key) const;
  size_t size() const { return entries_.size(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  // A deep copy: every node cloned.
  Objects clone() const;
  // Node key -> the node's map, in order.
  Map to_map() const;

 private:
  std::vector<std::pair<std::string, NodePtr>> entries_;
};

// One object per node map, made by the constructor of its `_type` and loaded with from_dict.
// A node that is not a map, has no `_type` or has a type without a constructor fails the call
// (TypeError, KeyError naming the node and what is missing).
Objects instances_from_dicts(const Map& dicts, const ClsFactory& cls_factory);

// A deep copy of `objs` in which each node's `_sources` lists the nodes whose `sink` names it
// and then those whose `scale` names it, each group in structure order; a `_sources` already
// there is extended. A `sink` or `scale` that names no node fails (KeyError naming both nodes).
Objects add_sources(const Objects& objs);

// structure_from_structure_hjson_pre, instances_from_dicts and add_sources.
Objects read_structure_from_hjson(const std::string& fn, const ClsFactory& cls_factory);

}  // namespace koralib::structure
