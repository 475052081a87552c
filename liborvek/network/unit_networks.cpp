// One unit's networks end to end (accumulate_unit_networks): the tensor accumulation, always
// directed, with every response line's row turned into its results as it comes (UnitNetworkSink).
#include <cstdint>
#include <vector>

#include "liborvek/network/network.hpp"
#include "liborvek/network/unit_sink.hpp"

namespace orvek {

namespace {

using pipeline::SinkTargets;
using pipeline::table;
using pipeline::tables_of;
using pipeline::UnitNetworkSink;

// accumulate_unit_networks' sink: one sum over all the lines, every per-line table kept, all of
// it allocated once the accumulation's checks have passed.
class OneUnitSink final : public UnitNetworkSink {
 public:
  OneUnitSink(NetworkResults& out, bool ordered, weight_model model, bool diagonal, bool misses)
      : UnitNetworkSink(ordered, model, ordered, diagonal, misses), out_(out) {}

  void start(arma::uword p, arma::uword m) override {
    UnitNetworkSink::start(p, m);
    SinkTargets to;
    for (const network_table t : tables_of(with_misses())) {
      out_.sums[t].zeros(width(t), 1);
      out_.parts[t].set_size(width(t), m);  // every column written by the accumulation
      to.sums[t] = out_.sums[t].memptr();
      to.rows[t] = out_.parts[t].memptr();
    }
    out_.tables = tables_of(with_misses() && width(table::connections) > 0);
    targets(to, nullptr);
    restart();
  }

 private:
  NetworkResults& out_;
};

}  // namespace

NetworkResults accumulate_unit_networks(const arma::vec& tensor, const std::vector<int>& dims,
                                        const std::vector<int>& dims_receiver,
                                        const arma::Mat<std::int32_t>& context_lookup,
                                        const std::vector<int>& unit_rows, const arma::mat& codes,
                                        const arma::vec& times, bool ordered, weight_model model,
                                        bool misses, bool diagonal) {
  NetworkResults result;
  OneUnitSink sink(result, ordered, model, diagonal, misses);
  // The accumulation always runs directed: an unordered network is the fold of the directed
  // counts.
  accumulate_tensor_lines(tensor, dims, dims_receiver, context_lookup, unit_rows, codes, times,
                          true, misses, sink);
  return result;
}

}  // namespace orvek
