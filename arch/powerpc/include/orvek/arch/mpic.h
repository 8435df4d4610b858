// The SoC's OpenPIC-style interrupt controller (Freescale MPIC): the
// controller record, its flags and register layout, and the calls the board
// records, the global timers and the error-interrupt code use.
#pragma once

#include <orvek/compiler.h>
#include <orvek/irq.h>
#include <orvek/types.h>

namespace orvek {

struct device_node;
struct irq_domain;
struct irq_desc;

// Controller flags.
constexpr u32 MPIC_CASCADED = 0x1;
constexpr u32 MPIC_BIG_ENDIAN = 0x2;
constexpr u32 MPIC_IPI_REGS_REVERSED = 0x8;
constexpr u32 MPIC_EOI_ON_SPURIOUS = 0x20;
constexpr u32 MPIC_KEEP_PASSTHROUGH = 0x40;
constexpr u32 MPIC_DCR_ACCESS = 0x80;
constexpr u32 MPIC_WIDE_VECTORS = 0x100;
constexpr u32 MPIC_MCHECK_ROUTING = 0x200;
constexpr u32 MPIC_DISABLE_BIAS = 0x400;
constexpr u32 MPIC_ONE_DEST_CPU = 0x1000;
constexpr u32 MPIC_CORE_INT = 0x2000;
constexpr u32 MPIC_SKIP_RESET = 0x4000;
constexpr u32 MPIC_FREESCALE = 0x8000;
constexpr u32 MPIC_ERROR_MASK_PRESENT = 0x10000;

// Bank offsets from the controller's physical base.
constexpr u32 MPIC_THIS_CPU_BASE = 0x00000;
constexpr u32 MPIC_GLOBAL_BASE = 0x01000;
constexpr u32 MPIC_TIMER_BASE = 0x01100;
constexpr u32 MPIC_ERROR_BASE = 0x03900;
constexpr u32 MPIC_IRQ_BASE = 0x10000;
constexpr u32 MPIC_IRQ_STRIDE = 0x20;
constexpr u32 MPIC_CPU_BASE = 0x20000;
constexpr u32 MPIC_CPU_STRIDE = 0x1000;
constexpr u32 MPIC_BANK_SIZE = 0x1000;

// Registers inside the banks.
constexpr u32 MPIC_BRR1 = 0x000;               // this-CPU bank: block revision 1
constexpr u32 MPIC_GREG_FEATURE_0 = 0x000;     // global bank
constexpr u32 MPIC_GREG_GLOBAL_CONF_0 = 0x020;
constexpr u32 MPIC_GREG_IPI_VECTOR_PRI_0 = 0x0a0;
constexpr u32 MPIC_GREG_IPI_STRIDE = 0x10;
constexpr u32 MPIC_GREG_SPURIOUS = 0x0e0;
constexpr u32 MPIC_TIMER_CURRENT_CNT = 0x00;   // timer bank, per timer
constexpr u32 MPIC_TIMER_BASE_CNT = 0x10;
constexpr u32 MPIC_TIMER_VECTOR_PRI = 0x20;
constexpr u32 MPIC_TIMER_DESTINATION = 0x30;
constexpr u32 MPIC_IRQ_VECTOR_PRI = 0x00;      // per source
constexpr u32 MPIC_IRQ_DESTINATION = 0x10;
constexpr u32 MPIC_CPU_CURRENT_TASK_PRI = 0x80;  // CPU bank
constexpr u32 MPIC_CPU_INTACK = 0xa0;
constexpr u32 MPIC_CPU_EOI = 0xb0;
constexpr u32 MPIC_CPU_MCACK = 0xc0;
constexpr u32 MPIC_ERR_INT_EISR = 0x00;        // error bank
constexpr u32 MPIC_ERR_INT_EIMR = 0x10;

// Global configuration bits.
constexpr u32 MPIC_GCONF_RESET = 0x80000000;
constexpr u32 MPIC_GCONF_COREINT = 0x60000000;
constexpr u32 MPIC_GCONF_8259_PTHROU_DIS = 0x20000000;
constexpr u32 MPIC_GCONF_NO_BIAS = 0x10000000;
constexpr u32 MPIC_GCONF_MCK = 0x08000000;

// A vector/priority register.
constexpr u32 MPIC_VECPRI_MASK = 0x80000000;
constexpr u32 MPIC_VECPRI_POLARITY_POSITIVE = 0x00800000;
constexpr u32 MPIC_VECPRI_SENSE_LEVEL = 0x00400000;
constexpr u32 MPIC_VECPRI_SENSE_MASK = 0x00c00000;
constexpr u32 MPIC_VECPRI_PRIORITY_SHIFT = 16;
constexpr u32 MPIC_VECPRI_PRIORITY_MASK = 0x000f0000;
constexpr u32 MPIC_VECPRI_VECTOR_MASK = 0x7ff;

// The summary error interrupt's source.
constexpr unsigned int MPIC_ERROR_INT_HWIRQ = 16;

struct mpic {
    device_node* node;
    irq_domain* domain;
    irq_chip source_chip;
    irq_chip timer_chip;
    irq_chip error_chip;
    const char* name;
    u32 flags;
    unsigned int isu_size;
    unsigned int isu_shift;
    unsigned int isu_mask;
    unsigned int num_sources;
    unsigned int ipi_vectors[4];
    unsigned int timer_vectors[8];
    unsigned int error_vectors[32];
    unsigned int spurious_vector;
    unsigned int big_endian_access;  // 0: every access byte-reversed
    phys_addr_t phys_base;
    void __iomem* this_cpu_regs;
    void __iomem* global_regs;
    void __iomem* timer_regs;
    void __iomem* cpu_regs[32];
    void __iomem* isu_regs[32];
    void __iomem* error_regs;
    unsigned long* protected_sources;  // null when firmware owns none
    mpic* next;
};

ORVEK_C_BEGIN
// Every controller, newest first, and the one that is not cascaded.
extern mpic* mpic_list;
extern mpic* primary_mpic;

// Creates a controller: node (null: the first "open-pic" node), physical
// base (0: from the node), flags, sources per unit (0: from the hardware),
// source count (0: from the hardware) and name. Null on failure.
mpic* mpic_alloc(device_node* node, phys_addr_t phys_addr, unsigned int flags, unsigned int isu_size,
                 unsigned int irq_count, const char* name);
void mpic_assign_isu(mpic* mpic, unsigned int isu_num, phys_addr_t phys_addr);
// Resets every source to masked and routes it to the boot CPU.
void mpic_init(mpic* mpic);

// Acknowledge entry points: a virtual interrupt number, or 0 for none.
unsigned int mpic_get_irq();
unsigned int mpic_get_mcirq();
unsigned int mpic_get_coreint_irq();
void mpic_cascade(irq_desc* desc);
void mpic_teardown_this_cpu(int secondary);
void mpic_set_vector(unsigned int virq, unsigned int vector);
void mpic_irq_set_priority(unsigned int virq, unsigned int pri);
u32 fsl_mpic_get_version(mpic* mpic);

// The chip operations of sources and timers.
void mpic_mask_irq(irq_data* d);
void mpic_unmask_irq(irq_data* d);
void mpic_end_irq(irq_data* d);
int mpic_set_irq_type(irq_data* d, unsigned int flow_type);
int mpic_set_affinity(irq_data* d, const cpumask* cpumask, bool force);
void mpic_mask_tm(irq_data* d);
void mpic_unmask_tm(irq_data* d);

// Domain operations.
int mpic_host_match(irq_domain* h, device_node* node, int bus_token);
int mpic_host_map(irq_domain* h, unsigned int virq, unsigned long hw);
int mpic_host_xlate(irq_domain* h, device_node* ct, const u32* intspec, unsigned int intsize,
                    unsigned long* out_hwirq, unsigned int* out_flags);

// The error interrupt: the bank, its 32 vectors below top, and the summary
// interrupt's handler that dispatches them.
int mpic_setup_error_int(mpic* mpic, int intvec);
void mpic_err_int_init(mpic* mpic, unsigned long irqnum);
int mpic_map_error_int(mpic* mpic, unsigned int virq, unsigned long hw);
void fsl_mpic_mask_err(irq_data* d);
void fsl_mpic_unmask_err(irq_data* d);
ORVEK_C_END

// Register access: the low two offset bits are ignored; a full barrier comes
// first and a read waits for its value.
u32 _mpic_read(unsigned int big_endian, const void __iomem* base, u32 offset);
void _mpic_write(unsigned int big_endian, void __iomem* base, u32 offset, u32 value);

}  // namespace orvek
