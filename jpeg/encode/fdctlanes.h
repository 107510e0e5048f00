// The lane loops of the forward DCT: fdct.cpp's derivation (its opening
// comment) written as loops over the lanes, each lane one block, for the
// four-lane build of fdct.cpp and the eight-lane builds of x86kernels.cpp. The
// loops of the four groups are made by makefdct.py.
//
// In an unnamed namespace, as huffcoder.h is: each file that includes this
// compiles the loops for its own lanes and instruction set.
#pragma once

#include <cstdint>

namespace {

// 1024 F -> F, rounding to nearest (limited afterwards by limitCoefficient).
inline int32_t descale(int32_t accumulator) {
    // Adding half of 1024 before the arithmetic shift, which floors, sends halves upward for both
    // signs: 1535 gives 1 and 1536 gives 2, while -1536 gives -1. The result is not limited here.
    // A block of all -128 gives -1024, which needs the caller's limit.
    return (accumulator + 512) >> 10;
}

// 1024 sqrt(2) F -> F through the factor 181 / 256 ~ 1 / sqrt(2).
inline int32_t descale181(int32_t accumulator) {
    // 181 scales by 256 / sqrt(2), so the sum carries a factor of 1024 x 256 = 262144 = 2^18, and
    // 131072 is half of that: 724 gives 0, 725 gives 1. With samples in -128..127 the signed sums
    // stay within 8160 and the four weights add up to 328, so the product is at most about 8160 x
    // 328 x 181 = 484 million and fits 32 bits.
    return (accumulator * 181 + 131072) >> 18;
}

// Transforms the blocks of the four lanes: in[i][l] is sample i (natural order)
// of lane l's block, out[k][l] its coefficient k before the limit to -1023..1023.
template <int lanes>
inline void fdctLanes(const int32_t (*in)[lanes], int32_t (*out)[lanes]) {
    // Fold through the centre (s, d) and row butterflies: the 16 inputs of each
    // group ee, oo, oe, eo, indexed 4 x + y.
    alignas(32) int32_t groups[4][16][lanes];
    // Each of the 64 samples is read exactly once here. The four loops below use only groups, so
    // they depend on this nest but not on one another, and each writes its own 16 entries of out.
    for (int x = 0; x < 4; x++) {
        for (int y = 0; y < 4; y++) {
            // With n = 8x + y, the four indices are the sample and its mirror images: 63 - n is
            // (7-x, 7-y), n + 7 - 2y is (x, 7-y) and 56 - 8x + y is (7-x, y). For x = 1, y = 2
            // they are 10, 53, 13 and 50, that is rows 1, 6, 1, 6 and columns 2, 5, 5, 2.
            const int n = 8 * x + y;
            for (int l = 0; l < lanes; l++) {
                const int32_t s0 = in[n][l] + in[63 - n][l];
                const int32_t s1 = in[n + 7 - 2 * y][l] + in[56 - 8 * x + y][l];
                const int32_t d0 = in[n][l] - in[63 - n][l];
                // The sample of the upper half must come first here as in d0. This is d at (x,
                // 7-y), and swapping the operands would exchange the contents of groups 2 and 3.
                const int32_t d1 = in[n + 7 - 2 * y][l] - in[56 - 8 * x + y][l];
                // Each group entry combines four samples, so it stays within 512 in magnitude. A
                // flat block of 100 gives s0 = s1 = 200 and d0 = d1 = 0: every entry of group 0 is
                // 400 and the other three groups are zero, which leaves only coefficient 0.
                groups[0][4 * x + y][l] = s0 + s1;
                groups[1][4 * x + y][l] = s0 - s1;
                groups[2][4 * x + y][l] = d0 + d1;
                groups[3][4 * x + y][l] = d0 - d1;
            }
        }
    }
    // In this group both dimensions are folded once more, columns first and then rows. Coefficient
    // (u, v) goes to out[8u + v], so u = 0, 2, 4, 6 start at 0, 16, 32 and 48.
    for (int l = 0; l < lanes; l++) {  // u and v even
        const int32_t ee00 = groups[0][0][l];
        const int32_t ee01 = groups[0][1][l];
        const int32_t ee02 = groups[0][2][l];
        const int32_t ee03 = groups[0][3][l];
        const int32_t ee10 = groups[0][4][l];
        const int32_t ee11 = groups[0][5][l];
        const int32_t ee12 = groups[0][6][l];
        const int32_t ee13 = groups[0][7][l];
        const int32_t ee20 = groups[0][8][l];
        const int32_t ee21 = groups[0][9][l];
        const int32_t ee22 = groups[0][10][l];
        const int32_t ee23 = groups[0][11][l];
        const int32_t ee30 = groups[0][12][l];
        const int32_t ee31 = groups[0][13][l];
        const int32_t ee32 = groups[0][14][l];
        const int32_t ee33 = groups[0][15][l];
        // Column folds of each row. The differences b0 (column 0 less 3) and b1 (column 1 less 2)
        // serve v = 2 and 6, where mirrored columns weigh oppositely; m, with signs + - - +,
        // serves v = 4; p, the plain sum, serves v = 0.
        const int32_t ee0_b0 = ee00 - ee03;
        const int32_t ee1_b0 = ee10 - ee13;
        const int32_t ee2_b0 = ee20 - ee23;
        const int32_t ee3_b0 = ee30 - ee33;
        const int32_t ee0_b1 = ee01 - ee02;
        const int32_t ee1_b1 = ee11 - ee12;
        const int32_t ee2_b1 = ee21 - ee22;
        const int32_t ee3_b1 = ee31 - ee32;
        const int32_t ee0_m = ee00 + ee03 - ee01 - ee02;
        const int32_t ee1_m = ee10 + ee13 - ee11 - ee12;
        const int32_t ee2_m = ee20 + ee23 - ee21 - ee22;
        const int32_t ee3_m = ee30 + ee33 - ee31 - ee32;
        const int32_t ee0_p = ee00 + ee03 + ee01 + ee02;
        const int32_t ee1_p = ee10 + ee13 + ee11 + ee12;
        const int32_t ee2_p = ee20 + ee23 + ee21 + ee22;
        const int32_t ee3_p = ee30 + ee33 + ee31 + ee32;
        // The same four folds down the rows. The first part of the suffix names the row fold and
        // the second the column fold, so ee_b0m is row 0 less row 3 of the m values and feeds u =
        // 2 or 6 with v = 4.
        const int32_t ee_b0b0 = ee0_b0 - ee3_b0;
        const int32_t ee_b0b1 = ee0_b1 - ee3_b1;
        const int32_t ee_b0m = ee0_m - ee3_m;
        const int32_t ee_b0p = ee0_p - ee3_p;
        const int32_t ee_b1b0 = ee1_b0 - ee2_b0;
        const int32_t ee_b1b1 = ee1_b1 - ee2_b1;
        const int32_t ee_b1m = ee1_m - ee2_m;
        const int32_t ee_b1p = ee1_p - ee2_p;
        const int32_t ee_mb0 = ee0_b0 + ee3_b0 - ee1_b0 - ee2_b0;
        const int32_t ee_mb1 = ee0_b1 + ee3_b1 - ee1_b1 - ee2_b1;
        const int32_t ee_mm = ee0_m + ee3_m - ee1_m - ee2_m;
        const int32_t ee_mp = ee0_p + ee3_p - ee1_p - ee2_p;
        const int32_t ee_pb0 = ee0_b0 + ee3_b0 + ee1_b0 + ee2_b0;
        const int32_t ee_pb1 = ee0_b1 + ee3_b1 + ee1_b1 + ee2_b1;
        const int32_t ee_pm = ee0_m + ee3_m + ee1_m + ee2_m;
        const int32_t ee_pp = ee0_p + ee3_p + ee1_p + ee2_p;
        // ee_pp is the sum of all 64 samples. The t values hold negated sums and the weights are
        // mostly negative too, so the signs cancel: this is 128 x sum / 1024 = sum / 8. A flat
        // block of 100 has the sum 6400 and gives 800.
        const int32_t t0 = -ee_pp;
        out[0][l] = descale(-128 * t0);
        // t1 and t2 serve both v = 2 and v = 6. Multiplied out, out[2] is 167 ee_pb0 + 69 ee_pb1
        // and out[6] is 69 ee_pb0 - 167 ee_pb1, where 167 = 118 + 49 and 69 = 118 - 49. The pairs
        // t4/t5, t8/t9 and t13/t14 work in the same way.
        const int32_t t1 = -ee_pb0 + ee_pb1;
        const int32_t t2 = -ee_pb0 - ee_pb1;
        out[2][l] = descale(-118 * t2 - 49 * t1);
        const int32_t t3 = -ee_pm;
        out[4][l] = descale(-128 * t3);
        out[6][l] = descale(-118 * t1 + 49 * t2);
        const int32_t t4 = -ee_b0p + ee_b1p;
        const int32_t t5 = -ee_b0p - ee_b1p;
        out[16][l] = descale(-118 * t5 - 49 * t4);
        // For u = v = 2 the weight of ee_b0b0 is 256 cos^2(pi/8), which splits into 128 + 91 = 219
        // (exactly 218.5). So the input occurs in both t6 and t7. Coefficient (6, 6), out[54],
        // takes the same two sums with the sign of t6 turned, which leaves 128 - 91 = 37.
        const int32_t t6 = -ee_b0b0 - ee_b0b1 - ee_b1b0 + ee_b1b1;
        const int32_t t7 = -ee_b0b0 - ee_b1b1;
        out[18][l] = descale(-128 * t7 - 91 * t6);
        const int32_t t8 = -ee_b0m + ee_b1m;
        const int32_t t9 = -ee_b0m - ee_b1m;
        out[20][l] = descale(-118 * t9 - 49 * t8);
        // Shared by the transposed coefficients (2, 6) and (6, 2), out[22] and out[50]: exchanging
        // u and v only turns the sign of the t11 term.
        const int32_t t10 = -ee_b0b0 + ee_b0b1 + ee_b1b0 + ee_b1b1;
        const int32_t t11 = -ee_b0b1 + ee_b1b0;
        out[22][l] = descale(128 * t11 - 91 * t10);
        const int32_t t12 = -ee_mp;
        out[32][l] = descale(-128 * t12);
        const int32_t t13 = -ee_mb0 + ee_mb1;
        const int32_t t14 = -ee_mb0 - ee_mb1;
        out[34][l] = descale(-118 * t14 - 49 * t13);
        const int32_t t15 = -ee_mm;
        out[36][l] = descale(-128 * t15);
        out[38][l] = descale(-118 * t13 + 49 * t14);
        // The u = 6 row needs no new sums. It reuses those formed for u = 2 with other weights, so
        // a changed sign in t4 to t11 must be matched in both rows.
        out[48][l] = descale(-118 * t4 + 49 * t5);
        out[50][l] = descale(-128 * t11 - 91 * t10);
        out[52][l] = descale(-118 * t8 + 49 * t9);
        out[54][l] = descale(-128 * t7 + 91 * t6);
    }
    // With both frequencies odd, mirrored inputs have no common weight, so nothing folds further.
    // Instead the 16 coefficients fall into four sets of four that share four sums: t16 to t19
    // give (1,1) (3,3) (5,5) (7,7), t20 to t23 give (1,3) (3,7) (5,1) (7,5), t24 to t27 give (1,5)
    // (3,1) (5,7) (7,3), and t28 to t31 give (1,7) (3,5) (5,3) (7,1).
    for (int l = 0; l < lanes; l++) {  // u and v odd
        const int32_t oo00 = groups[1][0][l];
        const int32_t oo01 = groups[1][1][l];
        const int32_t oo02 = groups[1][2][l];
        const int32_t oo03 = groups[1][3][l];
        const int32_t oo10 = groups[1][4][l];
        const int32_t oo11 = groups[1][5][l];
        const int32_t oo12 = groups[1][6][l];
        const int32_t oo13 = groups[1][7][l];
        const int32_t oo20 = groups[1][8][l];
        const int32_t oo21 = groups[1][9][l];
        const int32_t oo22 = groups[1][10][l];
        const int32_t oo23 = groups[1][11][l];
        const int32_t oo30 = groups[1][12][l];
        const int32_t oo31 = groups[1][13][l];
        const int32_t oo32 = groups[1][14][l];
        const int32_t oo33 = groups[1][15][l];
        // An input is present in the sums of its two cosines, a + b and a - b. In out[9], oo00 has
        // the angles 2 pi/16 and 0, so it is in t16 and t17 and weighs 118 + 128 = 246. oo03 has 8
        // pi/16 and 6 pi/16; the first cosine is zero, so it appears in t19 alone and weighs 49.
        const int32_t t16 = -oo00 - oo01 - oo10 - oo12 - oo21 - oo23 - oo32 + oo33;
        const int32_t t17 = -oo00 - oo11 - oo22 - oo33;
        const int32_t t18 = -oo01 - oo02 - oo10 - oo13 - oo20 + oo23 - oo31 + oo32;
        const int32_t t19 = -oo02 - oo03 - oo11 + oo13 - oo20 + oo22 - oo30 + oo31;
        out[9][l] = descale(-128 * t17 - 118 * t16 - 91 * t18 - 49 * t19);
        const int32_t t20 = -oo00 + oo03 + oo11 + oo12 - oo21 + oo22 - oo30 - oo33;
        const int32_t t21 = -oo00 + oo02 + oo12 + oo13 - oo20 + oo21 - oo31 + oo33;
        const int32_t t22 = -oo01 - oo03 + oo10 + oo11 - oo22 + oo23 - oo30 - oo32;
        const int32_t t23 = -oo02 + oo10 - oo23 - oo31;
        out[11][l] = descale(128 * t23 - 118 * t21 - 91 * t20 + 49 * t22);
        const int32_t t24 = -oo00 - oo02 + oo12 - oo13 + oo20 + oo21 + oo31 + oo33;
        const int32_t t25 = -oo00 - oo03 + oo11 - oo12 + oo21 + oo22 + oo30 - oo33;
        const int32_t t26 = -oo01 + oo13 + oo20 + oo32;
        const int32_t t27 = -oo01 + oo03 + oo10 - oo11 + oo22 + oo23 + oo30 - oo32;
        out[13][l] = descale(128 * t26 + 118 * t27 - 91 * t25 - 49 * t24);
        const int32_t t28 = -oo00 + oo01 + oo10 - oo12 - oo21 + oo23 + oo32 + oo33;
        const int32_t t29 = -oo01 + oo02 + oo10 - oo13 - oo20 - oo23 + oo31 + oo32;
        const int32_t t30 = -oo02 + oo03 + oo11 + oo13 - oo20 - oo22 + oo30 + oo31;
        const int32_t t31 = -oo03 + oo12 - oo21 + oo30;
        out[15][l] = descale(128 * t31 - 118 * t30 + 91 * t29 - 49 * t28);
        // From here on no sums are formed. The remaining rows permute the weights 128, 118, 91 and
        // 49 over the sets above and change signs.
        out[25][l] = descale(-128 * t26 - 118 * t24 - 91 * t25 - 49 * t27);
        out[27][l] = descale(-128 * t17 + 118 * t19 + 91 * t18 - 49 * t16);
        out[29][l] = descale(-128 * t31 - 118 * t28 + 91 * t29 + 49 * t30);
        out[31][l] = descale(-128 * t23 + 118 * t22 - 91 * t20 + 49 * t21);
        out[41][l] = descale(-128 * t23 - 118 * t22 - 91 * t20 - 49 * t21);
        out[43][l] = descale(128 * t31 - 118 * t28 - 91 * t29 + 49 * t30);
        out[45][l] = descale(-128 * t17 - 118 * t19 + 91 * t18 + 49 * t16);
        out[47][l] = descale(128 * t26 - 118 * t24 + 91 * t25 - 49 * t27);
        out[57][l] = descale(-128 * t31 - 118 * t30 - 91 * t29 - 49 * t28);
        out[59][l] = descale(128 * t26 - 118 * t27 - 91 * t25 + 49 * t24);
        out[61][l] = descale(-128 * t23 - 118 * t21 + 91 * t20 + 49 * t22);
        out[63][l] = descale(-128 * t17 + 118 * t16 - 91 * t18 + 49 * t19);
    }
    // Only v is even here, so the columns are folded as in the first loop while the four rows stay
    // apart: the digit after oe is the row.
    for (int l = 0; l < lanes; l++) {  // u odd, v even
        const int32_t oe00 = groups[2][0][l];
        const int32_t oe01 = groups[2][1][l];
        const int32_t oe02 = groups[2][2][l];
        const int32_t oe03 = groups[2][3][l];
        const int32_t oe10 = groups[2][4][l];
        const int32_t oe11 = groups[2][5][l];
        const int32_t oe12 = groups[2][6][l];
        const int32_t oe13 = groups[2][7][l];
        const int32_t oe20 = groups[2][8][l];
        const int32_t oe21 = groups[2][9][l];
        const int32_t oe22 = groups[2][10][l];
        const int32_t oe23 = groups[2][11][l];
        const int32_t oe30 = groups[2][12][l];
        const int32_t oe31 = groups[2][13][l];
        const int32_t oe32 = groups[2][14][l];
        const int32_t oe33 = groups[2][15][l];
        const int32_t oe0_b0 = oe00 - oe03;
        const int32_t oe0_b1 = oe01 - oe02;
        const int32_t oe0_m = oe00 + oe03 - oe01 - oe02;
        const int32_t oe0_p = oe00 + oe03 + oe01 + oe02;
        const int32_t oe1_b0 = oe10 - oe13;
        const int32_t oe1_b1 = oe11 - oe12;
        const int32_t oe1_m = oe10 + oe13 - oe11 - oe12;
        const int32_t oe1_p = oe10 + oe13 + oe11 + oe12;
        const int32_t oe2_b0 = oe20 - oe23;
        const int32_t oe2_b1 = oe21 - oe22;
        const int32_t oe2_m = oe20 + oe23 - oe21 - oe22;
        const int32_t oe2_p = oe20 + oe23 + oe21 + oe22;
        const int32_t oe3_b0 = oe30 - oe33;
        const int32_t oe3_b1 = oe31 - oe32;
        const int32_t oe3_m = oe30 + oe33 - oe31 - oe32;
        const int32_t oe3_p = oe30 + oe33 + oe31 + oe32;
        // For v = 0 the scaled weight is 256 cos, twice a constant of the table, hence the factor
        // 2. oe0_p weighs 2 x 126 = 252 in out[8]. out[56] (u = 7) reads the same four sums in
        // reverse order with alternating signs.
        const int32_t t32 = -2 * oe0_p;
        const int32_t t33 = -2 * oe1_p;
        const int32_t t34 = -2 * oe2_p;
        const int32_t t35 = -2 * oe3_p;
        out[8][l] = descale181(-126 * t32 - 106 * t33 - 71 * t34 - 25 * t35);
        // Coefficients (1, 2) and (7, 2) come from t36 to t39 without the 181 step, since the
        // product of two cosines already splits into two constants: oe0_b0 is in t37 and t36 and
        // weighs 126 + 106 = 232 in out[10], as does 256 cos(pi/16) cos(2 pi/16).
        const int32_t t36 = -oe0_b0 - oe1_b1 - oe2_b0 + oe3_b1;
        const int32_t t37 = -oe0_b0 - oe1_b0 - oe2_b1 - oe3_b1;
        const int32_t t38 = -oe0_b1 + oe1_b1 - oe2_b0 + oe3_b0;
        const int32_t t39 = -oe0_b1 - oe1_b0 + oe2_b1 - oe3_b0;
        out[10][l] = descale(-126 * t37 - 106 * t36 - 71 * t39 - 25 * t38);
        const int32_t t40 = -2 * oe0_m;
        const int32_t t41 = -2 * oe1_m;
        const int32_t t42 = -2 * oe2_m;
        const int32_t t43 = -2 * oe3_m;
        out[12][l] = descale181(-126 * t40 - 106 * t41 - 71 * t42 - 25 * t43);
        // Coefficients (1, 6) and (7, 6) are formed with the extra sqrt(2), which turns each
        // product into four constants instead of two. So every folded input occurs in all four
        // sums t44 to t47. The same holds for t60 to t63, which serve (3, 6) and (5, 6).
        const int32_t t44 = -oe0_b0 - oe0_b1 + oe1_b0 - oe1_b1 + oe2_b0 + oe2_b1 + oe3_b0 - oe3_b1;
        const int32_t t45 = -oe0_b0 + oe0_b1 + oe1_b0 + oe1_b1 - oe2_b0 + oe2_b1 - oe3_b0 - oe3_b1;
        const int32_t t46 = -oe0_b0 + oe0_b1 - oe1_b0 + oe1_b1 + oe2_b0 + oe2_b1 + oe3_b0 + oe3_b1;
        const int32_t t47 = -oe0_b0 - oe0_b1 + oe1_b0 + oe1_b1 + oe2_b0 - oe2_b1 - oe3_b0 + oe3_b1;
        out[14][l] = descale181(-126 * t46 - 106 * t45 + 71 * t44 + 25 * t47);
        // For u = 3 and 5 the factor C(0) is absorbed into the sums instead: 181 cos(3 pi/16) =
        // 126 + 25 = 151 is the weight of oe0_p in out[24], through t49 and t48. Hence descale
        // here but descale181 for u = 1 and 7. t56 to t59 do the same for v = 4, where cos(pi/4)
        // takes the place of C(0).
        const int32_t t48 = -oe0_p - oe3_p;
        const int32_t t49 = -oe0_p + oe3_p;
        const int32_t t50 = -oe1_p - oe2_p;
        const int32_t t51 = -oe1_p + oe2_p;
        out[24][l] = descale(-126 * t49 + 106 * t50 - 71 * t51 - 25 * t48);
        const int32_t t52 = -oe0_b0 + oe1_b0 + oe2_b1 - oe3_b1;
        const int32_t t53 = -oe0_b0 + oe1_b1 + oe2_b0 + oe3_b1;
        const int32_t t54 = -oe0_b1 + oe1_b0 - oe2_b1 - oe3_b0;
        const int32_t t55 = -oe0_b1 - oe1_b1 + oe2_b0 + oe3_b0;
        out[26][l] = descale(-126 * t53 - 106 * t55 - 71 * t52 + 25 * t54);
        const int32_t t56 = -oe0_m - oe3_m;
        const int32_t t57 = -oe0_m + oe3_m;
        const int32_t t58 = -oe1_m - oe2_m;
        const int32_t t59 = -oe1_m + oe2_m;
        out[28][l] = descale(-126 * t57 + 106 * t58 - 71 * t59 - 25 * t56);
        const int32_t t60 = -oe0_b0 - oe0_b1 - oe1_b0 - oe1_b1 - oe2_b0 + oe2_b1 - oe3_b0 + oe3_b1;
        const int32_t t61 = -oe0_b0 + oe0_b1 + oe1_b0 - oe1_b1 - oe2_b0 - oe2_b1 + oe3_b0 + oe3_b1;
        const int32_t t62 = -oe0_b0 + oe0_b1 - oe1_b0 - oe1_b1 + oe2_b0 - oe2_b1 - oe3_b0 - oe3_b1;
        const int32_t t63 = -oe0_b0 - oe0_b1 - oe1_b0 + oe1_b1 - oe2_b0 - oe2_b1 + oe3_b0 - oe3_b1;
        out[30][l] = descale181(-126 * t62 + 106 * t60 - 71 * t61 - 25 * t63);
        // Rows u = 5 and 7 use only sums already formed for rows 3 and 1. Whether descale or
        // descale181 applies goes with the set of sums, so the two cannot be exchanged on their
        // own.
        out[40][l] = descale(-126 * t48 + 106 * t51 + 71 * t50 + 25 * t49);
        out[42][l] = descale(-126 * t54 - 106 * t52 + 71 * t55 - 25 * t53);
        out[44][l] = descale(-126 * t56 + 106 * t59 + 71 * t58 + 25 * t57);
        out[46][l] = descale181(126 * t63 - 106 * t61 - 71 * t60 - 25 * t62);
        out[56][l] = descale181(126 * t35 - 106 * t34 + 71 * t33 - 25 * t32);
        out[58][l] = descale(-126 * t38 + 106 * t39 - 71 * t36 + 25 * t37);
        out[60][l] = descale181(126 * t43 - 106 * t42 + 71 * t41 - 25 * t40);
        out[62][l] = descale181(126 * t47 - 106 * t44 - 71 * t45 + 25 * t46);
    }
    // The counterpart of the previous loop with rows and columns exchanged: u is even, so the rows
    // are folded and the four columns stay apart. In eo_b12 the 1 stands for row 1 less row 2 and
    // the 2 for the column.
    for (int l = 0; l < lanes; l++) {  // u even, v odd
        const int32_t eo00 = groups[3][0][l];
        const int32_t eo01 = groups[3][1][l];
        const int32_t eo02 = groups[3][2][l];
        const int32_t eo03 = groups[3][3][l];
        const int32_t eo10 = groups[3][4][l];
        const int32_t eo11 = groups[3][5][l];
        const int32_t eo12 = groups[3][6][l];
        const int32_t eo13 = groups[3][7][l];
        const int32_t eo20 = groups[3][8][l];
        const int32_t eo21 = groups[3][9][l];
        const int32_t eo22 = groups[3][10][l];
        const int32_t eo23 = groups[3][11][l];
        const int32_t eo30 = groups[3][12][l];
        const int32_t eo31 = groups[3][13][l];
        const int32_t eo32 = groups[3][14][l];
        const int32_t eo33 = groups[3][15][l];
        const int32_t eo_b00 = eo00 - eo30;
        const int32_t eo_b01 = eo01 - eo31;
        const int32_t eo_b02 = eo02 - eo32;
        const int32_t eo_b03 = eo03 - eo33;
        const int32_t eo_b10 = eo10 - eo20;
        const int32_t eo_b11 = eo11 - eo21;
        const int32_t eo_b12 = eo12 - eo22;
        const int32_t eo_b13 = eo13 - eo23;
        const int32_t eo_m0 = eo00 + eo30 - eo10 - eo20;
        const int32_t eo_m1 = eo01 + eo31 - eo11 - eo21;
        const int32_t eo_m2 = eo02 + eo32 - eo12 - eo22;
        const int32_t eo_m3 = eo03 + eo33 - eo13 - eo23;
        const int32_t eo_p0 = eo00 + eo30 + eo10 + eo20;
        const int32_t eo_p1 = eo01 + eo31 + eo11 + eo21;
        const int32_t eo_p2 = eo02 + eo32 + eo12 + eo22;
        const int32_t eo_p3 = eo03 + eo33 + eo13 + eo23;
        // Row u = 0, with t64 to t67 for v = 1 and 7 through descale181 and t68 to t71 for v = 3
        // and 5 through descale. Row u = 4 below repeats the pattern with the m folds in place of
        // p.
        const int32_t t64 = -2 * eo_p0;
        const int32_t t65 = -2 * eo_p1;
        const int32_t t66 = -2 * eo_p2;
        const int32_t t67 = -2 * eo_p3;
        out[1][l] = descale181(-126 * t64 - 106 * t65 - 71 * t66 - 25 * t67);
        const int32_t t68 = -eo_p0 - eo_p3;
        const int32_t t69 = -eo_p0 + eo_p3;
        const int32_t t70 = -eo_p1 - eo_p2;
        const int32_t t71 = -eo_p1 + eo_p2;
        out[3][l] = descale(-126 * t69 + 106 * t70 - 71 * t71 - 25 * t68);
        out[5][l] = descale(-126 * t68 + 106 * t71 + 71 * t70 + 25 * t69);
        out[7][l] = descale181(126 * t67 - 106 * t66 + 71 * t65 - 25 * t64);
        const int32_t t72 = -eo_b00 - eo_b02 - eo_b11 + eo_b13;
        const int32_t t73 = -eo_b00 - eo_b01 - eo_b12 - eo_b13;
        const int32_t t74 = -eo_b01 - eo_b03 - eo_b10 + eo_b12;
        const int32_t t75 = -eo_b02 + eo_b03 - eo_b10 + eo_b11;
        out[17][l] = descale(-126 * t73 - 106 * t72 - 71 * t74 - 25 * t75);
        // Four constants per input again, for (2, 3) and (2, 5). In out[19], eo_b00 weighs 126 +
        // 106 + 71 - 25 = 278, which is 256 sqrt(2) cos(2 pi/16) cos(3 pi/16); descale181 then
        // removes the sqrt(2).
        const int32_t t76 = -eo_b00 + eo_b01 - eo_b02 - eo_b03 + eo_b10 + eo_b11 + eo_b12 - eo_b13;
        const int32_t t77 = -eo_b00 + eo_b01 + eo_b02 + eo_b03 - eo_b10 - eo_b11 + eo_b12 - eo_b13;
        const int32_t t78 = -eo_b00 - eo_b01 + eo_b02 + eo_b03 + eo_b10 + eo_b11 + eo_b12 + eo_b13;
        const int32_t t79 = -eo_b00 + eo_b01 + eo_b02 - eo_b03 - eo_b10 + eo_b11 - eo_b12 + eo_b13;
        out[19][l] = descale181(-126 * t77 - 106 * t78 - 71 * t79 + 25 * t76);
        out[21][l] = descale181(-126 * t76 - 106 * t79 + 71 * t78 - 25 * t77);
        out[23][l] = descale(-126 * t75 + 106 * t74 - 71 * t72 + 25 * t73);
        const int32_t t80 = -2 * eo_m0;
        const int32_t t81 = -2 * eo_m1;
        const int32_t t82 = -2 * eo_m2;
        const int32_t t83 = -2 * eo_m3;
        out[33][l] = descale181(-126 * t80 - 106 * t81 - 71 * t82 - 25 * t83);
        const int32_t t84 = -eo_m0 - eo_m3;
        const int32_t t85 = -eo_m0 + eo_m3;
        const int32_t t86 = -eo_m1 - eo_m2;
        const int32_t t87 = -eo_m1 + eo_m2;
        out[35][l] = descale(-126 * t85 + 106 * t86 - 71 * t87 - 25 * t84);
        out[37][l] = descale(-126 * t84 + 106 * t87 + 71 * t86 + 25 * t85);
        out[39][l] = descale181(126 * t83 - 106 * t82 + 71 * t81 - 25 * t80);
        // Row u = 6 has its own sums, unlike the u = 6 row of the first loop. t88 to t91 serve v =
        // 1 and 7 through descale, t92 to t95 serve v = 3 and 5 through descale181. In out[49],
        // eo_b00 weighs 71 + 25 = 96, as 256 cos(6 pi/16) cos(pi/16) does.
        const int32_t t88 = -eo_b00 + eo_b01 + eo_b12 - eo_b13;
        const int32_t t89 = -eo_b00 + eo_b02 + eo_b11 + eo_b13;
        const int32_t t90 = -eo_b01 + eo_b03 + eo_b10 + eo_b12;
        const int32_t t91 = -eo_b02 - eo_b03 + eo_b10 + eo_b11;
        out[49][l] = descale(-126 * t91 - 106 * t90 - 71 * t89 - 25 * t88);
        const int32_t t92 = -eo_b00 - eo_b01 - eo_b02 - eo_b03 - eo_b10 - eo_b11 + eo_b12 + eo_b13;
        const int32_t t93 = -eo_b00 + eo_b01 - eo_b02 + eo_b03 + eo_b10 - eo_b11 - eo_b12 + eo_b13;
        const int32_t t94 = -eo_b00 - eo_b01 - eo_b02 + eo_b03 - eo_b10 + eo_b11 - eo_b12 - eo_b13;
        const int32_t t95 = -eo_b00 - eo_b01 + eo_b02 - eo_b03 + eo_b10 - eo_b11 - eo_b12 - eo_b13;
        out[51][l] = descale181(-126 * t95 + 106 * t92 - 71 * t93 - 25 * t94);
        out[53][l] = descale181(126 * t94 - 106 * t93 - 71 * t92 - 25 * t95);
        out[55][l] = descale(-126 * t88 + 106 * t89 - 71 * t90 + 25 * t91);
    }
}

}  // namespace
