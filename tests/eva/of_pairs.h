#pragma once

// Image pairs with known dense flow, for the optical-flow tests and the
// benchmark. The current image is the reference scene moved by a smooth flow
// field, with one or two patches moving on their own and sensor noise; the
// forward flow of every reference pixel is known exactly.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <algorithm>
#include <vector>

namespace of_pairs {

struct Gray {
    int w = 0, h = 0;
    std::vector<uint8_t> px;
    uint8_t at(int x, int y) const { return px[static_cast<size_t>(y) * w + x]; }
};

struct Pair {
    Gray ref, cur;
    std::vector<float> u, v;  // true forward flow, pixels
};

// Small deterministic generator (xorshift64*), so pairs do not depend on the
// standard library's distributions.
struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint64_t next()
    {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        return s * 2685821657736338717ull;
    }
    double uniform() { return (next() >> 11) * (1.0 / 9007199254740992.0); }
    double gauss()
    {
        double a = uniform() + 1e-12, b = uniform();
        return std::sqrt(-2.0 * std::log(a)) * std::cos(6.283185307179586 * b);
    }
};

inline float Bilinear(const Gray &g, double x, double y)
{
    x = std::min(std::max(x, 0.0), g.w - 1.0);
    y = std::min(std::max(y, 0.0), g.h - 1.0);
    int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
    int x1 = std::min(x0 + 1, g.w - 1), y1 = std::min(y0 + 1, g.h - 1);
    double fx = x - x0, fy = y - y0;
    double a = g.at(x0, y0) * (1 - fx) + g.at(x1, y0) * fx;
    double b = g.at(x0, y1) * (1 - fx) + g.at(x1, y1) * fx;
    return static_cast<float>(a * (1 - fy) + b * fy);
}

// Binary PGM (P5) or PPM (P6, converted to grey); false when unreadable.
inline bool ReadPnm(const std::string &path, Gray &out)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    char magic[3] = {0};
    int w = 0, h = 0, maxv = 0;
    bool ok = std::fscanf(f, "%2s", magic) == 1;
    auto skip = [f]() {
        int c = std::fgetc(f);
        while (c == '#' || c == ' ' || c == '\n' || c == '\r' || c == '\t') {
            if (c == '#') {
                while (c != '\n' && c != EOF) {
                    c = std::fgetc(f);
                }
            }
            c = std::fgetc(f);
        }
        std::ungetc(c, f);
    };
    if (ok) {
        skip();
        ok = std::fscanf(f, "%d", &w) == 1;
        skip();
        ok = ok && std::fscanf(f, "%d", &h) == 1;
        skip();
        ok = ok && std::fscanf(f, "%d", &maxv) == 1;
        std::fgetc(f);
    }
    const bool color = magic[1] == '6';
    ok = ok && magic[0] == 'P' && (magic[1] == '5' || color) && maxv == 255 && w > 0 && h > 0 && w <= 8192 &&
         h <= 8192;
    if (ok) {
        size_t n = static_cast<size_t>(w) * h * (color ? 3 : 1);
        std::vector<uint8_t> raw(n);
        ok = std::fread(raw.data(), 1, n, f) == n;
        if (ok) {
            out.w = w;
            out.h = h;
            out.px.resize(static_cast<size_t>(w) * h);
            for (size_t i = 0; i < out.px.size(); ++i) {
                out.px[i] = color ? static_cast<uint8_t>((77 * raw[3 * i] + 150 * raw[3 * i + 1] + 29 * raw[3 * i + 2] + 128) >> 8)
                                  : raw[i];
            }
        }
    }
    std::fclose(f);
    return ok;
}

// PGM/PPM photographs under dir (not recursive), sorted by name.
inline std::vector<std::string> ListPhotos(const std::string &dir)
{
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        return out;
    }
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() > 4 && (n.compare(n.size() - 4, 4, ".pgm") == 0 || n.compare(n.size() - 4, 4, ".ppm") == 0)) {
            out.push_back(dir + "/" + n);
        }
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// Area-average reduction to exactly w x h (the middle of the photo when its
// aspect differs), the way a 640 x 480 frame becomes the 320 x 240 image.
inline Gray Fit(const Gray &src, int w, int h)
{
    double s = std::min(static_cast<double>(src.w) / w, static_cast<double>(src.h) / h);
    double ox = (src.w - s * w) / 2, oy = (src.h - s * h) / 2;
    Gray g;
    g.w = w;
    g.h = h;
    g.px.resize(static_cast<size_t>(w) * h);
    int k = std::max(1, static_cast<int>(s));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            int sx = static_cast<int>(ox + x * s), sy = static_cast<int>(oy + y * s);
            int sum = 0, n = 0;
            for (int j = 0; j < k && sy + j < src.h; ++j) {
                for (int i = 0; i < k && sx + i < src.w; ++i) {
                    sum += src.at(sx + i, sy + j);
                    ++n;
                }
            }
            g.px[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(n ? (sum + n / 2) / n : 0);
        }
    }
    return g;
}

// Band-limited random texture (value noise over four octaves), a stand-in
// scene with detail at every scale the pyramid sees.
inline Gray Texture(int w, int h, uint64_t seed)
{
    Gray g;
    g.w = w;
    g.h = h;
    std::vector<double> acc(static_cast<size_t>(w) * h, 0.0);
    Rng rng(seed);
    double amp = 1.0, total = 0.0;
    for (int cell = 32; cell >= 4; cell /= 2) {
        const int gw = w / cell + 2, gh = h / cell + 2;
        std::vector<double> grid(static_cast<size_t>(gw) * gh);
        for (double &v : grid) {
            v = rng.uniform();
        }
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                double fx = static_cast<double>(x) / cell, fy = static_cast<double>(y) / cell;
                int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
                double ax = fx - ix, ay = fy - iy;
                ax = ax * ax * (3 - 2 * ax);
                ay = ay * ay * (3 - 2 * ay);
                double a = grid[iy * gw + ix] * (1 - ax) + grid[iy * gw + ix + 1] * ax;
                double b = grid[(iy + 1) * gw + ix] * (1 - ax) + grid[(iy + 1) * gw + ix + 1] * ax;
                acc[static_cast<size_t>(y) * w + x] += amp * (a * (1 - ay) + b * ay);
            }
        }
        total += amp;
        amp *= 0.7;
    }
    g.px.resize(acc.size());
    for (size_t i = 0; i < acc.size(); ++i) {
        g.px[i] = static_cast<uint8_t>(std::min(255.0, std::max(0.0, 255.0 * (acc[i] / total - 0.5) * 1.8 + 128.0)));
    }
    return g;
}

struct PairSpec {
    double amplitude = 3.0;  // pixels, of the smooth field's varying part
    int patches = 2;         // independently moving patches (0..2)
    double noise = 2.0;      // grey levels, Gaussian, on both images
};

// Builds a pair from scene (any size >= w x h is used from its top left).
inline Pair Make(const Gray &scene, uint64_t seed, const PairSpec &shape)
{
    Rng rng(seed);
    const int w = scene.w, h = scene.h;
    Pair p;
    p.u.assign(static_cast<size_t>(w) * h, 0.0f);
    p.v.assign(static_cast<size_t>(w) * h, 0.0f);

    // Smooth field: a global translation, a small affine part and two long
    // sinusoids in each component.
    const double tx = (rng.uniform() * 2 - 1) * 2.0, ty = (rng.uniform() * 2 - 1) * 2.0;
    const double a11 = (rng.uniform() * 2 - 1) * 0.01, a12 = (rng.uniform() * 2 - 1) * 0.01;
    const double a21 = (rng.uniform() * 2 - 1) * 0.01, a22 = (rng.uniform() * 2 - 1) * 0.01;
    double fr[4], ph[4];
    for (int i = 0; i < 4; ++i) {
        fr[i] = 6.283185307179586 / (120.0 + rng.uniform() * 200.0);
        ph[i] = rng.uniform() * 6.283185307179586;
    }
    const double A = shape.amplitude;
    auto field = [&](double x, double y, double &fx, double &fy) {
        double cx = x - w / 2.0, cy = y - h / 2.0;
        fx = tx + a11 * cx + a12 * cy + A * 0.5 * (std::sin(fr[0] * x + ph[0]) + std::sin(fr[1] * y + ph[1]));
        fy = ty + a21 * cx + a22 * cy + A * 0.5 * (std::sin(fr[2] * y + ph[2]) + std::sin(fr[3] * x + ph[3]));
    };

    struct Patch {
        int x0, y0, pw, ph;
        double dx, dy;
    };
    std::vector<Patch> patches;
    for (int i = 0; i < shape.patches; ++i) {
        Patch q;
        q.pw = 40 + static_cast<int>(rng.uniform() * 40);
        q.ph = 30 + static_cast<int>(rng.uniform() * 30);
        q.x0 = 20 + static_cast<int>(rng.uniform() * (w - q.pw - 40));
        q.y0 = 20 + static_cast<int>(rng.uniform() * (h - q.ph - 40));
        double ang = rng.uniform() * 6.283185307179586;
        double mag = 3.0 + rng.uniform() * 5.0;
        q.dx = mag * std::cos(ang);
        q.dy = mag * std::sin(ang);
        patches.push_back(q);
    }

    p.ref = scene;
    p.cur = scene;
    std::vector<float> curF(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Background: I1(p) = I0(p - g) with g = f(p - g), so that the
            // reference pixel p - g moves by exactly f to p.
            double gx, gy;
            field(x, y, gx, gy);
            // The field changes by at most ~0.2 pixel per pixel, so each
            // step shrinks the error five-fold: four steps leave < 0.01 px.
            for (int it = 0; it < 4; ++it) {
                field(x - gx, y - gy, gx, gy);
            }
            double val = Bilinear(scene, x - gx, y - gy);
            // Patches lie on top of the background in the current image.
            for (const Patch &q : patches) {
                double sx = x - q.dx, sy = y - q.dy;
                if (sx >= q.x0 && sx < q.x0 + q.pw && sy >= q.y0 && sy < q.y0 + q.ph) {
                    val = Bilinear(scene, sx, sy);
                }
            }
            curF[static_cast<size_t>(y) * w + x] = static_cast<float>(val);
            double fx, fy;
            field(x, y, fx, fy);
            p.u[static_cast<size_t>(y) * w + x] = static_cast<float>(fx);
            p.v[static_cast<size_t>(y) * w + x] = static_cast<float>(fy);
        }
    }
    for (const Patch &q : patches) {
        for (int y = q.y0; y < q.y0 + q.ph; ++y) {
            for (int x = q.x0; x < q.x0 + q.pw; ++x) {
                p.u[static_cast<size_t>(y) * w + x] = static_cast<float>(q.dx);
                p.v[static_cast<size_t>(y) * w + x] = static_cast<float>(q.dy);
            }
        }
    }
    auto noisy = [&](double v) {
        v += shape.noise * rng.gauss();
        return static_cast<uint8_t>(std::min(255.0, std::max(0.0, std::floor(v + 0.5))));
    };
    for (size_t i = 0; i < curF.size(); ++i) {
        p.ref.px[i] = noisy(scene.px[i]);
        p.cur.px[i] = noisy(curF[i]);
    }
    return p;
}

// Mean end-point error of a flow in 1/16 pixel (interleaved, stride vectors
// per row) against the truth, over every pixel.
inline double EpeQ4(const Pair &p, const int16_t *flow, int stride)
{
    double sum = 0;
    for (int y = 0; y < p.ref.h; ++y) {
        for (int x = 0; x < p.ref.w; ++x) {
            size_t o = static_cast<size_t>(y) * p.ref.w + x;
            const int16_t *f = flow + (static_cast<size_t>(y) * stride + x) * 2;
            double du = f[0] / 16.0 - p.u[o], dv = f[1] / 16.0 - p.v[o];
            sum += std::sqrt(du * du + dv * dv);
        }
    }
    return sum / (static_cast<double>(p.ref.w) * p.ref.h);
}

} // namespace of_pairs
