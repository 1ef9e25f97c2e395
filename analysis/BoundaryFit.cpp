#include "analysis/BoundaryFit.h"

#include <QJsonArray>
#include <QLocale>
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace analysis {
namespace {

// Two-sided 95 % quantile of the standard normal distribution.
constexpr double Z95 = 1.959963984540054;
constexpr int MaxIterations = 100;

// log(1 + e^x) without overflow for large x or loss for very negative x.
double log1pExp(double x) { return x > 0 ? x + std::log1p(std::exp(-x)) : std::log1p(std::exp(x)); }

double logistic(double x) {
  if (x >= 0) return 1.0 / (1.0 + std::exp(-x));
  const double e = std::exp(x);
  return e / (1.0 + e);
}

// The counts as the fit uses them, main delays taken from their mean so the
// two parameters stay nearly independent and the steps well conditioned.
struct Centred {
  double z;
  double fails;
  double total;
};

double logLikelihood(const std::vector<Centred>& data, double a, double b) {
  double sum = 0;
  for (const Centred& d : data) {
    const double eta = a + b * d.z;
    sum += d.fails * eta - d.total * log1pExp(eta);
  }
  return sum;
}

struct Information {
  double gradA = 0, gradB = 0;    // score
  double aa = 0, ab = 0, bb = 0;  // observed (= expected) information
};

Information information(const std::vector<Centred>& data, double a, double b) {
  Information info;
  for (const Centred& d : data) {
    const double p = logistic(a + b * d.z);
    const double residual = d.fails - d.total * p;
    const double w = d.total * p * (1.0 - p);
    info.gradA += residual;
    info.gradB += residual * d.z;
    info.aa += w;
    info.ab += w * d.z;
    info.bb += w * d.z * d.z;
  }
  return info;
}

bool finite(std::initializer_list<double> values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

QString number(double v) {
  QLocale locale;
  locale.setNumberOptions(QLocale::OmitGroupSeparator);
  return locale.toString(v, 'f', 2);
}

QString statusText(BoundaryFit::Status status) {
  switch (status) {
    case BoundaryFit::Status::Fitted:
      return QStringLiteral("fitted");
    case BoundaryFit::Status::NotEnoughData:
      return QStringLiteral("not enough data");
    case BoundaryFit::Status::NoFallingBoundary:
      return QStringLiteral("no falling boundary");
  }
  return {};
}

QJsonObject fitObject(const BoundaryFit& fit) {
  QJsonObject o;
  o["status"] = statusText(fit.status);
  o["probes"] = static_cast<qint64>(fit.probes);
  o["fails"] = static_cast<qint64>(fit.fails);
  if (fit.fitted()) {
    o["fifty_us"] = fit.fiftyUs;
    o["fifty_ci95_us"] = QJsonArray{fit.fiftyLowUs, fit.fiftyHighUs};
    o["margin_us"] = fit.marginUs;
    o["intercept"] = fit.intercept;
    o["slope"] = fit.slope;
  }
  return o;
}

}  // namespace

BoundaryFit fitLogistic(std::span<const BinomialCount> counts) {
  BoundaryFit fit;
  double weightedMain = 0;
  double minFail = std::numeric_limits<double>::infinity(), maxFail = -minFail;
  double minPass = minFail, maxPass = -minFail;
  double minMain = minFail, maxMain = -minFail;
  for (const BinomialCount& c : counts) {
    if (c.total <= 0) continue;
    fit.probes += c.total;
    minMain = std::min(minMain, c.mainUs);
    maxMain = std::max(maxMain, c.mainUs);
    fit.fails += c.fails;
    weightedMain += c.mainUs * static_cast<double>(c.total);
    if (c.fails > 0) {
      minFail = std::min(minFail, c.mainUs);
      maxFail = std::max(maxFail, c.mainUs);
    }
    if (c.fails < c.total) {
      minPass = std::min(minPass, c.mainUs);
      maxPass = std::max(maxPass, c.mainUs);
    }
  }
  const int64_t passes = fit.probes - fit.fails;
  if (fit.probes < MinFitProbes || fit.fails < MinFitOutcomes || passes < MinFitOutcomes) return fit;
  // All at one main delay: a rate, but no slope to tell which way it goes.
  if (minMain == maxMain) return fit;
  // Without a main delay where both outcomes meet the likelihood keeps
  // growing as the curve steepens: there is no best fit to report.
  if (minFail >= maxPass) {
    fit.status = BoundaryFit::Status::NoFallingBoundary;
    return fit;
  }
  if (maxFail <= minPass) return fit;

  const double meanMain = weightedMain / static_cast<double>(fit.probes);
  std::vector<Centred> data;
  data.reserve(counts.size());
  for (const BinomialCount& c : counts) {
    if (c.total > 0) data.push_back({c.mainUs - meanMain, static_cast<double>(c.fails), static_cast<double>(c.total)});
  }

  const double overall = static_cast<double>(fit.fails) / static_cast<double>(fit.probes);
  double a = std::log(overall / (1.0 - overall));
  double b = 0;
  double ll = logLikelihood(data, a, b);
  bool converged = false;
  for (int iteration = 0; iteration < MaxIterations && !converged; ++iteration) {
    const Information info = information(data, a, b);
    const double det = info.aa * info.bb - info.ab * info.ab;
    if (!(det > 0)) return fit;
    const double stepA = (info.bb * info.gradA - info.ab * info.gradB) / det;
    const double stepB = (info.aa * info.gradB - info.ab * info.gradA) / det;
    // The log-likelihood is concave, so a full Newton step is right near the
    // top; far from it, halving keeps every step uphill.
    double scale = 1.0;
    double nextLl = logLikelihood(data, a + stepA, b + stepB);
    for (int halving = 0; halving < 40 && !(nextLl >= ll); ++halving) {
      scale /= 2;
      nextLl = logLikelihood(data, a + scale * stepA, b + scale * stepB);
    }
    if (!(nextLl >= ll)) {
      // No step gains any more: the top, within rounding.
      converged = std::abs(stepA) < 1e-6 && std::abs(stepB) < 1e-6;
      break;
    }
    a += scale * stepA;
    b += scale * stepB;
    converged =
        std::abs(scale * stepA) < 1e-10 * (1 + std::abs(a)) && std::abs(scale * stepB) < 1e-10 * (1 + std::abs(b));
    ll = nextLl;
  }
  if (!converged) return fit;

  // The covariance of (a, b) is the inverse of the information at the top.
  const Information info = information(data, a, b);
  const double det = info.aa * info.bb - info.ab * info.ab;
  if (!(det > 0)) return fit;
  const double varA = info.bb / det;
  const double varB = info.aa / det;
  const double covAB = -info.ab / det;

  if (!(b < 0)) {
    fit.status = BoundaryFit::Status::NoFallingBoundary;
    return fit;
  }
  // 50 % where a + b z = 0; its variance by the delta method.
  const double fifty = meanMain - a / b;
  const double gA = -1.0 / b;
  const double gB = a / (b * b);
  const double se = std::sqrt(gA * gA * varA + 2 * gA * gB * covAB + gB * gB * varB);
  const double marginLogit = std::log(MarginFailureRate / (1.0 - MarginFailureRate));
  const double margin = meanMain + (marginLogit - a) / b;
  const double intercept = a - b * meanMain;
  if (!finite({fifty, se, margin, intercept, b})) return fit;

  fit.status = BoundaryFit::Status::Fitted;
  fit.intercept = intercept;
  fit.slope = b;
  fit.fiftyUs = fifty;
  fit.fiftyLowUs = fifty - Z95 * se;
  fit.fiftyHighUs = fifty + Z95 * se;
  fit.marginUs = margin;
  return fit;
}

namespace {

// A cell's probes with their delay as asked: a stretched probe tested a
// longer one and is left out, failed or not.
BinomialCount countedAt(int32_t mainTenths, const TallyCell& cell) {
  return {mainTenths / 10.0, cell.Fails - cell.StretchedFails, cell.Total - cell.Stretched};
}

}  // namespace

BoundaryFit fitPooled(const TallyTable& tally, int32_t minOffTenths) {
  std::vector<BinomialCount> counts;
  tally.forEachVisited([&](int32_t mainTenths, int32_t offTenths, const TallyCell& cell) {
    if (offTenths >= minOffTenths) counts.push_back(countedAt(mainTenths, cell));
  });
  return fitLogistic(counts);
}

BoundaryFits fitBoundary(const TallyTable& tally) {
  std::map<int32_t, std::vector<BinomialCount>> columns;
  tally.forEachVisited([&](int32_t mainTenths, int32_t offTenths, const TallyCell& cell) {
    columns[offTenths].push_back(countedAt(mainTenths, cell));
  });
  BoundaryFits fits;
  fits.pooled = fitPooled(tally);
  for (const auto& [offTenths, counts] : columns) {
    int64_t probes = 0;
    for (const BinomialCount& c : counts) probes += c.total;
    if (probes >= MinFitProbes) fits.columns.push_back({offTenths, fitLogistic(counts)});
  }
  return fits;
}

QString fitSummaryText(const BoundaryFit& fit) {
  if (!fit.fitted()) return statusText(fit.status);
  QLocale locale;
  return QStringLiteral("50 % failure at %1 \u00B5s (95 % CI %2\u2013%3 \u00B5s), below %4 % from %5 \u00B5s")
      .arg(number(fit.fiftyUs), number(fit.fiftyLowUs), number(fit.fiftyHighUs),
           locale.toString(MarginFailureRate * 100, 'g', 3), number(fit.marginUs));
}

QJsonObject fitJson(const BoundaryFits& fits) {
  QJsonArray columns;
  for (const ColumnFit& column : fits.columns) {
    QJsonObject o = fitObject(column.fit);
    o["off_us"] = column.offTenths / 10.0;
    columns.append(o);
  }
  return QJsonObject{{"pooled", fitObject(fits.pooled)}, {"columns", columns}};
}

}  // namespace analysis
