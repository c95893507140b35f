/* System-control coprocessor: the bits and values the processor table's
 * routines use, and one accessor macro per CP15 operation.  Plain #defines
 * for C++ (the tests read the same numbers); the macros only exist for the
 * assembler. */
#pragma once

/* SCTLR bits. */
#define SCTLR_M (1 << 0)        /* MMU or protection unit */
#define SCTLR_A (1 << 1)        /* alignment fault checking */
#define SCTLR_C (1 << 2)        /* data cache */
#define SCTLR_W (1 << 3)        /* write buffer */
#define SCTLR_CP15BEN (1 << 5)  /* CP15 barrier operations enabled (ARMv7) */
#define SCTLR_I (1 << 12)       /* instruction cache */
#define SCTLR_RR (1 << 14)      /* round-robin replacement */
#define SCTLR_U (1 << 22)       /* ARMv6 unaligned access model */
#define SCTLR_TRE (1 << 28)     /* TEX remap */

/* What the cache-on routines set and the cache-off routines clear. */
#define SCTLR_V4_ON 0x5030      /* bits 4, 5, I, RR */
#define SCTLR_FA_ON 0x1000      /* I */
#define SCTLR_MMU_TAIL 0x000d   /* M, C, W */
#define SCTLR_V7_ON 0x503c      /* C, bits 3-5, I, RR */
#define SCTLR_MPU_V4_ON 0x102d  /* protection unit, C, W, bit 5, I */
#define SCTLR_MPU_V3_ON 0x000d  /* protection unit, C, W */
#define SCTLR_OFF 0x000d        /* M, C, W */
#define SCTLR_V7_OFF 0x0005     /* M, C */

/* Section descriptors of the flat page table. */
#define SECTION_SHIFT 20
#define PAGE_TABLE_ALIGN_SHIFT 14    /* the table is 16 KiB-aligned */
#define SECTION_AP 0xc00             /* AP = full access */
#define SECTION_DESC 0x02            /* descriptor type: section */
#define SECTION_UNCACHED 0x10        /* bit 4: XN on ARMv6 and later, SBO before */
#define SECTION_CACHED_CODE 0x04     /* B, forced on for the code sections */
#define SECTION_FLAGS_V4 0x1e        /* section, B, C, bit 4 */
#define SECTION_FLAGS_V7 0x0e        /* section, B, C; executable */
#define CACHE_WINDOW_SHIFT 18        /* the window starts at the table's 256 KiB */
#define CACHE_WINDOW_SIZE 0x10000000 /* 256 MiB */

/* Domain access: every domain manager, or domain 0 client. */
#define DACR_ALL_MANAGER 0xffffffff
#define DACR_D0_CLIENT 0xfffffffd
/* TTBCR bits cleared for a short-descriptor walk of TTBR0 over 4 GiB. */
#define TTBCR_EAE (1 << 31)
#define TTBCR_PD0_N 0x17

/* Protection unit: region 7 covers 4 GiB; its bit in the cacheable,
 * bufferable and access-permission registers. */
#define MPU_REGION_4G 0x3f
#define MPU_REGION7_BIT 0x80
#define MPU_REGION7_FULL_ACCESS 0xc000

/* Identification fields. */
#define ID_MMFR0_VMSA_MASK 0xf           /* bits 3:0: VMSA support */
#define ID_MMFR1_L1_HARVARD_MASK 0xf0000 /* bits 19:16: whole-cache ops */
#define ID_ISAR4_BARRIER_MASK 0xf0000    /* bits 19:16: DMB/DSB/ISB exist */
#define CTR_V7_DMINLINE_SHIFT 16 /* log2 of the line in words, 4 bits */
#define CTR_V7_DMINLINE_MASK 0xf
#define CTR_V4_DSIZE_SHIFT 18     /* size = CTR_V4_DSIZE_UNIT << field */
#define CTR_V4_DSIZE_MASK 7
#define CTR_V4_DSIZE_UNIT 0x400
#define CTR_V4_DSIZE_MUL (1 << 14) /* size times 1.5 */
#define CTR_V4_DLEN_SHIFT 12      /* step = CTR_V4_DLEN_UNIT << field */
#define CTR_V4_DLEN_MASK 3
#define CTR_V4_DLEN_UNIT 8

/* Clean by reading: defaults when the core has no cache type register,
 * and the alignment of the first load. */
#define CLEAN_READ_SIZE 0x10000
#define CLEAN_READ_STEP 32
#define CLEAN_READ_ALIGN 0x3f

/* Protection-unit clean by index: (index << 26) | (segment << 5). */
#define MPU_INDEX_SHIFT 26
#define MPU_INDEX_LAST 63
#define MPU_SEGMENT_SHIFT 5
#define MPU_SEGMENT_LAST 7

/* The kernel destination carries caches_deferred in bit 0. */
#define CACHES_DEFERRED 1

#ifdef __ASSEMBLER__
/* clang-format off */
	.macro read_midr reg
	mrc	p15, 0, \reg, c0, c0, 0
	.endm
	.macro read_ctr reg
	mrc	p15, 0, \reg, c0, c0, 1
	.endm
	.macro read_id_mmfr0 reg
	mrc	p15, 0, \reg, c0, c1, 4
	.endm
	.macro read_id_mmfr1 reg
	mrc	p15, 0, \reg, c0, c1, 5
	.endm
	.macro read_id_isar4 reg
	mrc	p15, 0, \reg, c0, c2, 4
	.endm
	.macro read_sctlr reg
	mrc	p15, 0, \reg, c1, c0, 0
	.endm
	.macro write_sctlr reg
	mcr	p15, 0, \reg, c1, c0, 0
	.endm
	/* HYP's own system control register; HYP mode only. */
	.macro read_hsctlr reg
	mrc	p15, 4, \reg, c1, c0, 0
	.endm
	.macro write_hsctlr reg
	mcr	p15, 4, \reg, c1, c0, 0
	.endm
	.macro write_ttbr0 reg
	mcr	p15, 0, \reg, c2, c0, 0
	.endm
	.macro read_ttbcr reg
	mrc	p15, 0, \reg, c2, c0, 2
	.endm
	.macro write_ttbcr reg
	mcr	p15, 0, \reg, c2, c0, 2
	.endm
	.macro write_dacr reg
	mcr	p15, 0, \reg, c3, c0, 0
	.endm
	/* Protection unit. */
	.macro write_mpu_dcacheable reg
	mcr	p15, 0, \reg, c2, c0, 0
	.endm
	.macro write_mpu_icacheable reg
	mcr	p15, 0, \reg, c2, c0, 1
	.endm
	.macro write_mpu_bufferable reg
	mcr	p15, 0, \reg, c3, c0, 0
	.endm
	.macro write_mpu_dap reg
	mcr	p15, 0, \reg, c5, c0, 0
	.endm
	.macro write_mpu_iap reg
	mcr	p15, 0, \reg, c5, c0, 1
	.endm
	.macro write_mpu_dregion7 reg
	mcr	p15, 0, \reg, c6, c7, 0
	.endm
	.macro write_mpu_iregion7 reg
	mcr	p15, 0, \reg, c6, c7, 1
	.endm
	/* Cache, barrier and TLB operations; \zero holds 0. */
	.macro inv_unified_v3 zero
	mcr	p15, 0, \zero, c7, c0, 0
	.endm
	.macro inv_icache zero
	mcr	p15, 0, \zero, c7, c5, 0
	.endm
	.macro cp15_isb zero
	mcr	p15, 0, \zero, c7, c5, 4
	.endm
	.macro inv_branch_predictors zero
	mcr	p15, 0, \zero, c7, c5, 6
	.endm
	.macro inv_dcache zero
	mcr	p15, 0, \zero, c7, c6, 0
	.endm
	.macro inv_caches zero
	mcr	p15, 0, \zero, c7, c7, 0
	.endm
	.macro cp15_dsb zero
	mcr	p15, 0, \zero, c7, c10, 4
	.endm
	.macro clean_inv_dcache zero
	mcr	p15, 0, \zero, c7, c14, 0
	.endm
	.macro clean_inv_dline_mva addr
	mcr	p15, 0, \addr, c7, c14, 1
	.endm
	.macro clean_inv_dline_index op
	mcr	p15, 0, \op, c7, c14, 2
	.endm
	.macro test_clean_inv_dcache
	mrc	p15, 0, APSR_nzcv, c7, c14, 3
	.endm
	.macro clean_inv_unified zero
	mcr	p15, 0, \zero, c7, c15, 0
	.endm
	.macro inv_tlbs zero
	mcr	p15, 0, \zero, c8, c7, 0
	.endm
/* clang-format on */
#endif
