/*
 * Walks the tally's visited cells once and appends a line of text for each, so a tally without
 * visited cells yields the header alone.
 */
#include "analysis/TallyCsv.h"

#include "platform/TextForms.h"

namespace analysis {
namespace {

// The shortest form of the value at 15 significant digits, always with '.':
// "12.8", "0.1", "128".
QByteArray plainNumber(long double v) { return QByteArray::number(static_cast<double>(v), 'g', 15); }

}  // namespace

QByteArray tallyCsv(const TallyTable& tally) {
  QByteArray text(TallyCsvHeader);
  text += '\n';
  tally.forEachVisited([&](int32_t mainTenths, int32_t offTenths, const TallyCell& cell) {
    // The column order must match TallyCsvHeader. Delays are stored in tenths: 128 becomes 12.8.
    text += plainNumber(mainTenths / 10.0L) + ',' + plainNumber(offTenths / 10.0L) + ',' +
            QByteArray::number(cell.Fails) + ',' + QByteArray::number(cell.Total) + ',' +
            plainNumber(platform::roundedPercent(cell.Fails, cell.Total)) + ',' + QByteArray::number(cell.Stretched) +
            '\n';
  });
  return text;
}

}  // namespace analysis
