// Small DOM helpers shared by the page's modules.

/** A new element with its properties, data attributes and children. */
export const el = (tag, props = {}, ...children) => {
    const e = document.createElement (tag);
    const { dataset, ...rest } = props;
    Object.assign (e, rest);
    Object.assign (e.dataset, dataset ?? {});
    e.append (...children);
    return e;
};
